// The hub and its devices from /api.json, kept live from the notification
// stream (not.zqb). Value lines ('y') update the shown value in place;
// every other change (a device plugged or removed, a name, a function's
// description, a binary value) reloads /api.json, at most a few times a
// second. When the stream ends or falls silent the page shows an error and
// reconnects.
"use strict";

const Devices = (() => {
    const STREAM_SILENCE_MS = 15000; // the hub sends a keep-alive line every ~4 s
    const RETRY_MS = 3000;
    const RELOAD_DELAY_MS = 250;

    let view = null;
    let byIndex = new Map();   // device index -> serial
    let cells = new Map();     // "serial.functionId" -> value cell
    let functionIds = new Map(); // "deviceIndex/functionIndex" -> "serial.functionId"
    let firmware = new Map();  // serial -> firmware release (fetched through the relay once)
    let reloadTimer = null;

    const el = (...a) => Hub.el(...a);

    function relay(serial, rest) { return `/bySerial/${encodeURIComponent(serial)}/${rest}`; }

    function renderHub(module, network) {
        view.hub.replaceChildren(
            el("h2", {}, "Hub"),
            el("table", {id: "hubtable"},
                row("Serial number", module.serialNumber),
                row("Logical name", module.logicalName || "(not set)", "hubname"),
                row("Product", module.productName),
                row("Firmware", module.firmwareRelease),
                row("Network name", network ? network.logicalName : ""),
                row("Up time", `${Math.round((module.upTime || 0) / 1000)} s`)));
    }

    function row(label, value, id) {
        return el("tr", {}, el("th", {}, label), el("td", {class: "value", id}, value));
    }

    // Functions by serial from the yellow pages.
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

    function renderDevices(white, yellow) {
        const funcs = functionsBySerial(yellow);
        byIndex = new Map();
        cells = new Map();
        functionIds = new Map();
        const table = el("table", {id: "devicetable"},
            el("tr", {}, el("th", {}, "Serial number"), el("th", {}, "Logical name"), el("th", {}, "Product"),
               el("th", {}, "Firmware"), el("th", {}, "Functions"), el("th", {}, "Pages")));
        for (const wp of white.slice(1)) {
            byIndex.set(wp.index, wp.serialNumber);
            const list = el("table", {class: "functions"});
            for (const f of funcs.get(wp.serialNumber) || []) {
                const key = `${wp.serialNumber}.${f.functionId}`;
                const value = el("td", {class: "value flash", "data-hwid": key}, f.advertisedValue);
                cells.set(key, value);
                functionIds.set(`${wp.index}/${f.index}`, key);
                list.append(el("tr", {}, el("td", {}, f.functionId), el("td", {class: "muted"}, f.logicalName), value));
            }
            const fw = el("td", {class: "value", "data-fw": wp.serialNumber}, firmware.get(wp.serialNumber) || "");
            if (!firmware.has(wp.serialNumber)) fetchFirmware(wp.serialNumber);
            table.append(el("tr", {"data-serial": wp.serialNumber},
                el("td", {class: "value"}, el("a", {href: `device.html?serial=${encodeURIComponent(wp.serialNumber)}`},
                                               wp.serialNumber)),
                el("td", {}, wp.logicalName),
                el("td", {}, wp.productName),
                fw,
                el("td", {}, list),
                el("td", {}, el("a", {href: relay(wp.serialNumber, "index.html")}, "web"), " ",
                   el("a", {href: relay(wp.serialNumber, "api")}, "api"))));
        }
        const count = white.length - 1;
        view.devices.replaceChildren(el("div", {class: "card"},
            el("h2", {}, count === 1 ? "1 device" : `${count} devices`),
            count ? table : el("p", {class: "muted"}, "No device is connected.")));
    }

    async function fetchFirmware(serial) {
        firmware.set(serial, "");
        try {
            const m = await Hub.getJson(relay(serial, "api/module.json"));
            firmware.set(serial, String(m.firmwareRelease));
            for (const td of document.querySelectorAll("td[data-fw]"))
                if (td.dataset.fw === serial) td.textContent = firmware.get(serial);
        } catch (e) {
            firmware.delete(serial);
        }
    }

    async function load() {
        const api = await Hub.getJson("/api.json");
        renderHub(api.module, api.network);
        renderDevices(api.services.whitePages, api.services.yellowPages);
    }

    function scheduleReload() {
        if (reloadTimer) return;
        reloadTimer = setTimeout(() => {
            reloadTimer = null;
            load().catch(e => Hub.showError(e.message));
        }, RELOAD_DELAY_MS);
    }

    // Device and function characters of the compact lines.
    function deviceIndexOf(dc, fc) {
        const high = fc.charCodeAt(0) >= 0x70;
        return {device: (dc.charCodeAt(0) - 65) + (high ? 128 : 0), func: fc.charCodeAt(0) - 48 - (high ? 0x40 : 0)};
    }

    function showValue(device, func, value) {
        const key = functionIds.get(`${device}/${func}`);
        const cell = key && cells.get(key);
        if (!cell) {
            scheduleReload();
            return;
        }
        cell.textContent = value;
        cell.classList.add("changed");
        setTimeout(() => cell.classList.remove("changed"), 1000);
    }

    function onLine(line) {
        if (line === "" || line.startsWith("QN01@")) return;
        const kind = line[0];
        if (kind === "y" && line.length >= 3) {
            const {device, func} = deviceIndexOf(line[1], line[2]);
            showValue(device, func, line.slice(3));
        } else if ("xzvtws".includes(kind)) {
            // timed reports and device events: nothing shown here
        } else {
            scheduleReload();
        }
    }

    // Follows not.zqb until it ends or falls silent; resolves then.
    async function follow() {
        const abort = new AbortController();
        let watchdog = null;
        const arm = () => {
            clearTimeout(watchdog);
            watchdog = setTimeout(() => abort.abort(), STREAM_SILENCE_MS);
        };
        let rest = "";
        arm();
        try {
            await Hub.stream("/not.zqb", text => {
                arm();
                rest += text;
                let nl;
                while ((nl = rest.indexOf("\n")) >= 0) {
                    onLine(rest.slice(0, nl));
                    rest = rest.slice(nl + 1);
                }
                if (view.live) view.live.textContent = "Live: values follow the hub's notifications.";
            }, {signal: abort.signal});
        } finally {
            clearTimeout(watchdog);
        }
    }

    async function run() {
        for (;;) {
            try {
                await load();
                Hub.clearError();
                await follow();
                Hub.showError("The hub ended its notification stream; reconnecting...");
            } catch (e) {
                Hub.showError(e.name === "AbortError" ? "The hub stopped answering; reconnecting..." : e.message);
            }
            if (view.live) view.live.textContent = "Not live: waiting for the hub.";
            await new Promise(r => setTimeout(r, RETRY_MS));
        }
    }

    function start(v) {
        view = v;
        run();
    }

    return {start, deviceIndexOf};
})();
