// Access for ordinary users to the maker's devices: a udev rule that opens
// the hidraw nodes of the maker's vendor id to the console user and to the
// plugdev group.
#pragma once

#include <cstddef>
#include <string>

// The folder udev reads local rules from; NODEHARBOR_UDEV_RULES_DIR, when
// set and not empty, names another folder (then udev is not asked to reload).
constexpr const char *UDEV_RULES_DIR = "/etc/udev/rules.d";
constexpr const char *UDEV_RULES_DIR_ENV = "NODEHARBOR_UDEV_RULES_DIR";
constexpr const char *UDEV_RULE_FILE_NAME = "60-nodeharbor.rules";

struct UdevRuleResult {
    std::string path;          // the rule file written
    std::string reloadProblem; // empty when udev reloaded or was not asked
};

// The rule file's text.
std::string udevRuleText();

// Writes the rule file (replacing it whole, mode 0644), then, for the
// system's folder, runs "udevadm control --reload-rules" when udevadm is
// installed. Returns 0, or a negative code with the reason in errbuf
// (Q_ERRMSG_SIZE bytes) when the file could not be written. A failed
// reload does not undo the rule: it is reported in result->reloadProblem.
int udevInstallRule(UdevRuleResult *result, char *errbuf);
