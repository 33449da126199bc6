// Where a device's page is: device.html#serial=S (and &web=1 for the list's
// "web" link, which tries the device's own page first). The serial rides in
// the fragment, not the query: the hub counts a request with a query as a
// change, so with an admin password set a link with ?serial= would ask for
// the password just to look at a device. Addresses of the older form
// (device.html?serial=S) are still read.
"use strict";

const DeviceLink = (() => {
    function href(serial, web) {
        const pairs = [["serial", serial]];
        if (web) pairs.push(["web", "1"]);
        return `device.html#${pairs.map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join("&")}`;
    }

    // {serial, web} from a page address; the fragment wins over the query.
    function parse(loc) {
        const fragment = new URLSearchParams(loc.hash.replace(/^#/, ""));
        const params = fragment.has("serial") ? fragment : new URLSearchParams(loc.search);
        return {serial: params.get("serial") || "", web: params.has("web")};
    }

    return {href, parse};
})();
