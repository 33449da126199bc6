// The product's fixed texts: its name, the maker's contact points and the
// build it reports.
#pragma once

#define HUB_PRODUCT_NAME "Nodeharbor"
#define HUB_BUILD_NUMBER "45343"
#define HUB_VERSION "2.0." HUB_BUILD_NUMBER
#define HUB_BUILD_DATE "May 28 2021"

// Where users are sent for help and for the maker's other tools.
#define HUB_SUPPORT_EMAIL "support@tessaline.example"
#define HUB_MAKER_WEB_SITE "www.tessaline.example"
