// The hub and its devices from /api.json, kept live from the notification
// stream. Value lines ('y') update the shown value in place; every other
// change (a device plugged or removed, a name, a beacon, a function's
// description, a binary value) reloads /api.json, at most a few times a
// second. Units and what a relay's states mean come from each device's own
// api.json (read through the relay once, and again when the device says
// its functions changed). A device that goes away stays in the list as
// offline until the page is opened again. A change redraws only the rows
// it changes, and the keyboard keeps its place on the same device.
"use strict";

const Devices = (() => {
    const RELOAD_DELAY_MS = 250;

    let view = null;
    let known = new Map();      // serial -> {serial, logicalName, productName, beacon, online, goneAt, heard, functions}
    const departed = new Map(); // serial -> when the hub said the device left (its notification, as it came)
    let cells = new Map();      // "deviceIndex/functionIndex" -> {cell, serial, functionId}
    let deviceApi = new Map();  // serial -> the device's api.json, null while it is read or could not be
    let scheduleReload = null;
    let reachable = true;       // the hub answers
    let waiting = [];           // serials of devices waiting in their bootloader (firmware-update mode)
    const BOOTLOADER_POLL_MS = 5000;

    const el = (...a) => Hub.el(...a);

    function relay(serial, rest) { return `/bySerial/${encodeURIComponent(serial)}/${rest}`; }

    // The hub's up time as read, and when (Date.now()): the page counts on
    // from there, as the hub does, until it reads it again.
    let upRead = null;
    const UP_TICK_MS = 1000;

    function upText(ms) {
        const s = Math.floor(ms / 1000);
        const [d, h, m] = [Math.floor(s / 86400), Math.floor(s / 3600) % 24, Math.floor(s / 60) % 60];
        if (d) return `${d} d ${h} h ${m} min`;
        if (h) return `${h} h ${m} min ${s % 60} s`;
        if (m) return `${m} min ${s % 60} s`;
        return `${s} s`;
    }

    function showUpTime() {
        const cell = document.getElementById("uptime");
        if (!cell || !upRead) return;
        cell.textContent = reachable ? upText(upRead.up + (Date.now() - upRead.at))
                                     : "not known: the hub does not answer";
    }

    // The log's clock: 24 hours, local time.
    function clock(d) { return d.toTimeString().slice(0, 8); }

    function renderHub(module, network) {
        upRead = {up: Number(module.upTime) || 0, at: Date.now()};
        const values = [module.serialNumber, module.logicalName || "(not set)", module.productName,
                        module.firmwareRelease, network ? network.logicalName : ""];
        const shown = view.hub.querySelectorAll("#hubtable td");
        if (shown.length) {
            // In place: the settings link below keeps the focus it has.
            values.forEach((v, i) => {
                if (shown[i].textContent !== String(v ?? "")) shown[i].textContent = v ?? "";
            });
            showUpTime();
            return;
        }
        view.hub.replaceChildren(
            el("h2", {}, "Hub"),
            el("table", {id: "hubtable", class: "pairs"},
                row("Serial number", values[0]),
                row("Logical name", values[1], "hubname"),
                row("Product", values[2]),
                row("Firmware", values[3]),
                row("Network name", values[4]),
                row("Up time", "", "uptime")),
            el("p", {class: "links"}, el("a", {href: "settings.html", id: "hubsettings"},
                                         "The hub's settings"), ": its name, network, passwords and callback."));
        showUpTime();
    }

    function row(label, value, id) {
        return el("tr", {}, el("th", {}, label), el("td", {class: "value", id}, value));
    }

    // Functions by serial from the yellow pages, in function index order.
    function functionsBySerial(yellow) {
        const out = new Map();
        for (const [cls, entries] of Object.entries(yellow || {})) {
            for (const e of entries) {
                const dot = e.hardwareId.indexOf(".");
                const serial = e.hardwareId.slice(0, dot);
                const list = out.get(serial) || [];
                list.push(Object.assign({functionClass: cls, functionId: e.hardwareId.slice(dot + 1)}, e));
                out.set(serial, list);
            }
        }
        for (const list of out.values()) list.sort((a, b) => a.index - b.index);
        return out;
    }

    // Names as a person orders them: without case, numbers by their value
    // (psu2 before psu10).
    const collator = new Intl.Collator("en", {numeric: true, sensitivity: "base"});

    // By logical name (named devices first), then serial number: the order
    // depends on nothing but the devices, not on when they were plugged.
    function byNameThenSerial(a, b) {
        if (!a.logicalName !== !b.logicalName) return a.logicalName ? -1 : 1;
        return collator.compare(a.logicalName, b.logicalName) || collator.compare(a.serial, b.serial) ||
               (a.serial < b.serial ? -1 : a.serial > b.serial ? 1 : 0);
    }

    function merge(white, yellow) {
        const funcs = functionsBySerial(yellow);
        const present = new Set();
        for (const wp of white.slice(1)) {
            present.add(wp.serialNumber);
            departed.delete(wp.serialNumber);
            known.set(wp.serialNumber, {
                serial: wp.serialNumber, logicalName: wp.logicalName || "", productName: wp.productName,
                beacon: wp.beacon, index: wp.index, online: true, goneAt: null, heard: false,
                functions: funcs.get(wp.serialNumber) || []});
        }
        for (const d of known.values()) {
            if (present.has(d.serial) || !d.online) continue;
            d.online = false;
            // The hub's word on the stream is when it saw the device go;
            // without it (the stream was down) only this page's reading is known.
            d.heard = departed.has(d.serial);
            d.goneAt = departed.get(d.serial) || new Date();
            deviceApi.delete(d.serial);
        }
    }

    function functionAttrs(serial, functionId) {
        const api = deviceApi.get(serial);
        return api && api[functionId];
    }

    // A value cell; one of a device online is where its notifications go ("data-at").
    function valueCell(d, f) {
        const cell = el("td", {class: "value flash", "data-hwid": `${d.serial}.${f.functionId}`,
                               "data-at": d.online ? `${d.index}/${f.index}` : null});
        cell.append(...Values.valueNodes(Values.describe(f.functionId, functionAttrs(d.serial, f.functionId),
                                                         f.advertisedValue)));
        return cell;
    }

    function waitingState(serial) {
        return [el("span", {class: "err", "data-online": "boot"}, "Waiting for a firmware update"),
                el("div", {}, el("a", {href: "firmware.html", "data-key": `${serial}:firmware`},
                                 "update it on the Firmware page"))];
    }

    function statusCell(d) {
        if (!reachable)
            return el("td", {"data-label": "State", class: "state"},
                      el("span", {class: "muted", "data-online": "unknown"}, "Hub not reachable"));
        if (!d.online && waiting.includes(d.serial))
            return el("td", {"data-label": "State", class: "state"}, ...waitingState(d.serial));
        const state = d.online ? el("span", {class: "ok", "data-online": "1"}, "Online")
                               : el("span", {class: "err", "data-online": "0"},
                                    d.heard ? `Offline since ${clock(d.goneAt)}`
                                            : `Offline: this page noticed it at ${clock(d.goneAt)}`);
        const beacon = d.online ? el("div", {class: d.beacon ? "beacon on" : "beacon"},
                                     d.beacon ? "Beacon on" : "Beacon off") : null;
        return el("td", {"data-label": "State", class: "state"}, state, beacon);
    }

    // A device the hub lists only as waiting in its bootloader: it has no
    // functions or pages until it runs its firmware again.
    function waitingRow(serial) {
        return el("tr", {"data-serial": serial, class: "offline"},
            el("td", {class: "value", "data-label": "Serial number"}, serial),
            el("td", {"data-label": "Logical name"}, ""),
            reachable ? el("td", {"data-label": "State", class: "state"}, ...waitingState(serial)) : statusCell({}),
            el("td", {"data-label": "Product"}, el("span", {class: "muted"}, "in its bootloader")),
            el("td", {"data-label": "Firmware"}, ""),
            el("td", {"data-label": "Functions"}, el("span", {class: "muted"}, "none while it waits")),
            el("td", {"data-label": "Pages"}, ""));
    }

    // How a device is named where its name must stand alone.
    function whoIs(d) { return d.logicalName ? `${d.logicalName} (${d.serial})` : d.serial; }

    function deviceRow(d) {
        const functions = el("table", {class: "functions"});
        for (const f of d.functions)
            functions.append(el("tr", {}, el("td", {}, f.functionId), el("td", {class: "muted"}, f.logicalName),
                                valueCell(d, f)));
        const api = deviceApi.get(d.serial);
        if (d.online && !deviceApi.has(d.serial)) fetchDeviceApi(d.serial);
        const fw = api && api.module ? String(api.module.firmwareRelease) : "";
        const home = `${d.serial}:page`;
        return el("tr", {"data-serial": d.serial, class: d.online && reachable ? null : "offline"},
            el("td", {class: "value", "data-label": "Serial number"},
               el("a", {href: DeviceLink.href(d.serial), "data-key": home}, d.serial)),
            el("td", {"data-label": "Logical name"}, d.logicalName),
            statusCell(d),
            el("td", {"data-label": "Product"}, d.productName),
            el("td", {class: "value", "data-label": "Firmware", "data-fw": d.serial}, fw),
            el("td", {"data-label": "Functions"}, d.functions.length ? functions : el("span", {class: "muted"}, "none")),
            el("td", {"data-label": "Pages"}, ...(d.online && reachable ? [
                el("a", {href: DeviceLink.href(d.serial, true), title: "the device's own pages, if it has any",
                         "aria-label": `web pages of ${whoIs(d)}`, "data-key": `${d.serial}:web`, "data-home": home},
                   "web"), " ",
                el("a", {href: relay(d.serial, "api"), target: "_blank", rel: "noopener",
                         "aria-label": `api of ${whoIs(d)}`, "data-key": `${d.serial}:api`, "data-home": home},
                   "api")] : [])));
    }

    // A row drawn as before stays the same element (a link in it keeps
    // the focus); the value flash that fades does not count as a change.
    function sameRow(was, now) {
        return was.outerHTML.replace(/ changed(?=")/g, "") === now.outerHTML;
    }

    function placeRows(body, rows) {
        const old = new Map(Array.from(body.children, r => [r.dataset.serial, r]));
        const want = rows.map(r => {
            const was = old.get(r.dataset.serial);
            return was && sameRow(was, r) ? was : r;
        });
        const kept = new Set(want);
        for (const r of Array.from(body.children)) if (!kept.has(r)) r.remove();
        want.forEach((r, i) => {
            if (body.children[i] !== r) body.insertBefore(r, body.children[i] || null);
        });
    }

    // What to check when a device that is plugged in does not show.
    function noDevice() {
        return [el("p", {class: "muted"}, "No device is connected."),
                el("p", {id: "nodevicehint"}, "A device that is plugged in but not listed here may be closed to the hub: ",
                   "on Linux the hub needs the USB access that the maker's udev rule gives it (see the README). ",
                   "Install the rule once, as root, with ", el("code", {}, "sudo nodeharbor --install_udev_rule"),
                   ", then unplug the device and plug it in again.")];
    }

    function renderDevices() {
        const list = [...known.values()].sort(byNameThenSerial);
        const alone = waiting.filter(s => !known.has(s)).sort((a, b) => collator.compare(a, b));
        const rows = list.map(deviceRow).concat(alone.map(waitingRow));
        const online = list.filter(d => d.online).length;
        const title = online === 1 ? "1 device" : `${online} devices`;
        const gone = list.filter(d => !d.online && !waiting.includes(d.serial)).length;
        const booting = list.length - online - gone + alone.length;
        const extra = [gone ? `${gone} gone` : "", booting ? `${booting} waiting for a firmware update` : ""]
            .filter(Boolean).join(", ");
        Values.keepFocus(() => {
            let card = view.devices.querySelector(".card");
            if (!card) {
                card = el("div", {class: "card"}, el("h2", {id: "devicestitle", tabindex: "-1"}));
                view.devices.replaceChildren(card);
            }
            card.querySelector("h2").textContent = extra ? `${title} (${extra})` : title;
            let table = card.querySelector("#devicetable");
            if (!rows.length) {
                if (table || !card.querySelector("#nodevicehint"))
                    card.replaceChildren(card.querySelector("h2"), ...noDevice());
                return;
            }
            if (!table) {
                table = el("table", {id: "devicetable", class: "reflow"},
                    el("thead", {}, el("tr", {}, el("th", {}, "Serial number"), el("th", {}, "Logical name"),
                        el("th", {}, "State"), el("th", {}, "Product"), el("th", {}, "Firmware"),
                        el("th", {}, "Functions"), el("th", {}, "Pages"))),
                    el("tbody", {}));
                // Past every link of the list in one step, to what follows
                // it (a view without a line after the list has none).
                const skip = view.live && view.live.id ?
                    el("a", {href: `#${view.live.id}`, class: "skip", id: "skipdevices", "data-key": "skip"}) : null;
                card.replaceChildren(...[card.querySelector("h2"), skip, table].filter(Boolean));
            }
            const skip = card.querySelector("#skipdevices");
            const n = rows.length;
            if (skip) skip.textContent = `Skip the list of ${n === 1 ? "1 device" : `${n} devices`}`;
            placeRows(table.tBodies[0], rows);
        });
        cells = new Map();
        for (const cell of view.devices.querySelectorAll("td[data-at]")) {
            const [serial, functionId] = cell.dataset.hwid.split(/\.(.*)/);
            cells.set(cell.dataset.at, {cell, serial, functionId});
        }
    }

    async function fetchDeviceApi(serial) {
        deviceApi.set(serial, null);
        try {
            const api = await Hub.getJson(relay(serial, "api.json"));
            if (!known.has(serial) || !known.get(serial).online) return;
            deviceApi.set(serial, api);
            renderDevices();
        } catch (e) {
            // Shown without units; tried again at the next reload.
            deviceApi.delete(serial);
        }
    }

    async function load() {
        const api = await Hub.getJson("/api.json");
        reachable = true;
        renderHub(api.module, api.network);
        merge(api.services.whitePages, api.services.yellowPages);
        renderDevices();
        lookForWaiting();
    }

    // The devices waiting in their bootloader: they are in no page of the
    // hub's API, only in the firmware updater's list (a read that needs no
    // admin rights). A device waits there without a word to the
    // notification stream, so the list is asked for now and then.
    let waitingTimer = null;
    async function lookForWaiting() {
        clearTimeout(waitingTimer);
        try {
            const l = await Hub.getJson("/flash.json?a=list");
            const now = Array.isArray(l.list) ? l.list.map(String) : [];
            if (now.join("\n") !== waiting.join("\n")) {
                waiting = now;
                renderDevices();
            }
        } catch (e) {
            // Shown as before; asked again below.
        }
        waitingTimer = setTimeout(lookForWaiting, BOOTLOADER_POLL_MS);
    }

    function reached(now) {
        if (now === reachable) return;
        reachable = now;
        renderDevices();
        showUpTime();
    }

    function showValue(device, func, value) {
        const at = cells.get(`${device}/${func}`);
        if (!at) {
            scheduleReload();
            return;
        }
        at.cell.replaceChildren(...Values.valueNodes(Values.describe(at.functionId,
                                                                     functionAttrs(at.serial, at.functionId), value)));
        const d = known.get(at.serial);
        const f = d && d.functions.find(f => f.functionId === at.functionId);
        if (f) f.advertisedValue = value;
        at.cell.classList.add("changed");
        setTimeout(() => at.cell.classList.remove("changed"), 1000);
    }

    function onLine(line) {
        const kind = line[0];
        if (kind === "y" && line.length >= 3) {
            const {device, func} = Live.deviceIndexOf(line[1], line[2]);
            showValue(device, func, line.slice(3));
            return;
        }
        const long = Live.longLine(line);
        // The hub's word that a device left ("QN012<hub>,<serial>,0"), as it came.
        if (long && long.type === 2 && long.fields[1] === "0") departed.set(long.fields[0], new Date());
        // A function described anew: its unit or state names may have changed.
        if (long && (long.type === 4 || long.type === 8)) deviceApi.delete(long.serial);
        if (!long && "xzvtw".includes(kind)) return; // timed reports, device logs: nothing shown here
        if (kind === "s") {
            // The device's configuration changed: read its api.json again.
            for (const d of known.values()) if (d.online && Live.deviceIndexOf(line[1], line[2]).device === d.index)
                deviceApi.delete(d.serial);
        }
        scheduleReload();
    }

    function start(v) {
        view = v;
        setInterval(showUpTime, UP_TICK_MS);
        scheduleReload = Live.debounced(() => load().catch(e => {
            if (Live.outOfReach(e)) reached(false);
            Hub.showError(Live.outOfReach(e) ? Live.DOWN : e.message);
        }), RELOAD_DELAY_MS);
        Live.run({load, onLine, onReach: reached, onLive: live => {
            if (view.live) view.live.textContent = live ? "Live: values follow the hub's notifications."
                                                        : "Not live: waiting for the hub.";
        }});
    }

    return {start, deviceIndexOf: Live.deviceIndexOf};
})();
