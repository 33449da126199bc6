// One device, read through the hub's relay (/bySerial/<serial>/api.json):
// function by function, with names, units and what a relay's states mean,
// and then the module's details; kept live from the notification stream; what a
// person may change (a name, a relay's state, the beacon, a value) is sent
// through the relay and the device's answer is shown beside it.
//
// device.html#serial=S&web=1 (the list's "web" link) first tries the
// device's own page and goes there when the device serves one.
"use strict";

const DevicePage = (() => {
    const RELOAD_DELAY_MS = 250;
    const el = (...a) => Hub.el(...a);
    const $ = id => document.getElementById(id);

    const {serial, web} = DeviceLink.parse(location);
    const base = `/bySerial/${encodeURIComponent(serial)}/`;

    let api = null;            // the device's api.json
    let index = -1;            // its device index in the hub's white pages
    let beacon = 0;
    let online = true;
    let reachable = true;      // the hub answers
    let hubItself = false;     // the serial is the hub's own: it shows no values
    let needs = "";            // the password a change needs that the browser has not given
    let byFunctionIndex = new Map(); // function index -> function id
    const said = new Map();    // "function.attribute" -> {text, ok}: answers shown beside the controls
    const drafts = new Map();  // "function.attribute" -> text typed but not taken yet
    let scheduleReload = null;

    function notFound() {
        $("functions").replaceChildren(el("div", {class: "card notice"},
            el("p", {}, serial ? `No device with the serial number ${serial} is connected to this hub.`
                               : "No device was named (the address has no serial number)."),
            el("p", {}, "It may have been unplugged, or the address may be mistyped. ",
               el("a", {href: "index.html"}, "See the devices connected now"), ".")));
        $("links").hidden = true;
        if (serial) Hub.getJson("/api/module.json").then(m => { if (m.serialNumber === serial) isTheHub(); }).catch(() => {});
    }

    // The hub's own serial names no device behind the relay: its own pages are elsewhere.
    function isTheHub() {
        hubItself = true;
        $("live").textContent = "";
        $("title").textContent = `Hub ${serial}`;
        Hub.setTitle(`Hub ${serial}`);
        $("functions").replaceChildren(el("div", {class: "card", id: "thehub"},
            el("p", {}, `${serial} is this hub itself, not a device connected to it.`),
            el("p", {}, "Its name, network and passwords are on its ",
               el("a", {href: "settings.html"}, "Settings page"), "; all its attributes are in its ",
               el("a", {href: "/api", target: "_blank", rel: "noopener"}, "API form"), ". ",
               el("a", {href: "index.html"}, "See the devices connected to it"), ".")));
    }

    // The hub's white and yellow pages say where the device's notifications
    // come from (its device index and its functions' indexes).
    async function loadIndexes() {
        const services = await Hub.getJson("/api/services.json");
        const wp = (services.whitePages || []).find(w => w.serialNumber === serial);
        index = wp ? wp.index : -1;
        beacon = wp ? wp.beacon : 0;
        byFunctionIndex = new Map();
        for (const entries of Object.values(services.yellowPages || {}))
            for (const e of entries) {
                const dot = e.hardwareId.indexOf(".");
                if (e.hardwareId.slice(0, dot) === serial) byFunctionIndex.set(e.index, e.hardwareId.slice(dot + 1));
            }
        return !!wp;
    }

    async function load() {
        const present = await loadIndexes();
        let now = null;
        try {
            now = await Hub.getJson(`${base}api.json`);
        } catch (e) {
            if (e.status !== 404) throw e;
        }
        online = present && now !== null;
        // A device that went away keeps its last values, marked offline.
        if (now) api = now;
        if (!api) {
            notFound();
            return;
        }
        render();
    }

    function linksCard() {
        const name = api && api.module && api.module.logicalName;
        Hub.setTitle(`Device ${name || serial}`);
        $("title").textContent = name ? `${name} (${serial})` : `Device ${serial}`;
        $("links").hidden = false;
        const state = !reachable ? el("span", {id: "online", class: "muted"}, "Hub not reachable")
                    : online ? el("span", {id: "online", class: "ok"}, "Online")
                    : el("span", {id: "online", class: "err"}, "Offline: the device has gone");
        $("links").replaceChildren(...[state,
            " \u00b7 ", el("span", {id: "beaconState"}, beacon ? "Beacon on" : "Beacon off"),
            el("div", {class: "links"}, "Through the hub: ",
                el("a", {href: DeviceLink.href(serial, true), "data-key": "link:own"}, "the device's own pages"), " \u00b7 ",
                el("a", {href: `${base}api`, target: "_blank", rel: "noopener", "data-key": "link:form"}, "its API form"),
                " \u00b7 ",
                el("a", {href: `${base}api.json`, target: "_blank", rel: "noopener", "data-key": "link:json"}, "api.json"),
                " \u00b7 ",
                el("a", {href: `logs.html#serial=${encodeURIComponent(serial)}`, "data-key": "link:log"}, "its log")),
            needs && usable() ? el("p", {class: "muted needs", id: "needs"}, needs) : null].filter(Boolean));
    }

    // Whether the controls can act: the hub answers and has the device.
    function usable() { return online && reachable; }

    // An attribute's label inside a sentence ("the logical name").
    function labelOf(functionId, name) {
        const table = functionId === "module" ? Values.MODULE : Values.FUNCTION;
        const label = (table[name] || {label: name}).label;
        return `the ${label[0].toLowerCase()}${label.slice(1)}`;
    }

    // What the buttons act on, in their accessible names.
    function whose(functionId) { return functionId === "module" ? "the module" : functionId; }

    // Sends name=value to the device's function through the relay; the
    // device's answer (its function as it is now) replaces what is shown.
    async function send(functionId, name, value) {
        const key = `${functionId}.${name}`;
        const label = labelOf(functionId, name);
        const before = api && api[functionId] ? api[functionId][name] : undefined;
        const unfit = name === "logicalName" ? Hub.nameProblem(value) : null;
        if (unfit) {
            said.set(key, {text: `Not sent: ${unfit}`, ok: false});
            render();
            return;
        }
        said.set(key, {text: "Sending...", ok: undefined});
        render();
        try {
            const text = await Hub.getText(`${base}api/${encodeURIComponent(functionId)}.json?` +
                                           Hub.formBody([[name, value]]));
            const answer = Hub.parseJson(`${functionId}.json`, text);
            const now = answer[name];
            if (api) api[functionId] = answer;
            if (name === "persistentSettings") {
                said.set(key, String(now) === "1" ? {text: "Done: the device has saved its settings.", ok: true}
                                                 : {text: `Not saved: the device says ${SAVED[now] || now}`, ok: false});
            } else if (now === undefined) {
                said.set(key, {text: `The device answered without ${label}.`, ok: false});
            } else if (String(now) === String(value)) {
                drafts.delete(key);
                said.set(key, {text: `Done: the device says ${label} is now ${shown(functionId, name, now)}.`, ok: true});
            } else if (name === "logicalName" && String(now) !== String(before ?? "")) {
                said.set(key, {text: `Changed, but not as sent: the device took ${label} as ${shown(functionId, name, now)}.`,
                               ok: false});
            } else {
                said.set(key, {text: `Not taken: the device kept ${label} at ${shown(functionId, name, now)}.`, ok: false});
            }
        } catch (e) {
            said.set(key, {text: e.status === 401 ? `Not allowed: ${Hub.refusal(e)}`
                                                  : `Failed: ${Hub.refusal(e, serial)}`, ok: false});
        }
        render();
    }

    function shown(functionId, name, value) {
        const attrs = api && api[functionId];
        if (name === "state") {
            const m = Values.stateMeaning(attrs, String(value));
            return m ? `${m} (${value})` : String(value);
        }
        return value === "" ? "empty" : `"${value}"`;
    }

    function status(functionId, name) {
        const s = said.get(`${functionId}.${name}`);
        const span = el("span", {class: "status", "data-said": `${functionId}.${name}`});
        if (s) Hub.status(span, s.text, s.ok);
        return span;
    }

    // An attribute a person may change: a field and a Set button. What
    // was typed stays until the device takes it; a name that cannot be
    // kept is let in, marked, and said why as it is typed.
    function editor(functionId, name, info, value) {
        const key = `${functionId}.${name}`;
        const label = labelOf(functionId, name);
        const input = el("input", {type: info.edit === "number" ? "number" : "text",
                                   value: drafts.has(key) ? drafts.get(key) : String(value ?? ""),
                                   "aria-label": `${info.label} of ${whose(functionId)}`, name,
                                   "data-key": `${key}:field`});
        const isName = name === "logicalName";
        const rule = isName ? el("span", {class: "muted hint", id: `rule-${functionId}`}, Hub.NAME_RULE) : null;
        const mark = () => {
            const why = isName ? Hub.nameProblem(input.value) : null;
            if (why) input.setAttribute("aria-invalid", "true");
            else input.removeAttribute("aria-invalid");
            if (rule) {
                rule.textContent = why ? `Will not be taken: ${why}` : Hub.NAME_RULE;
                rule.className = why ? "hint err" : "muted hint";
            }
        };
        if (rule) input.setAttribute("aria-describedby", rule.id);
        input.addEventListener("input", () => {
            drafts.set(key, input.value);
            mark();
        });
        mark();
        const form = el("form", {class: "edit", onsubmit: ev => {
            ev.preventDefault();
            drafts.set(key, input.value);
            send(functionId, name, input.value);
        }}, input, el("button", {type: "submit", disabled: usable() ? null : "", "data-key": `${key}:set`,
                                 "aria-label": `Set ${label} of ${whose(functionId)}`}, "Set"),
            rule, status(functionId, name));
        return form;
    }

    function onOff(functionId, name, value) {
        const on = value == 1;
        const label = labelOf(functionId, name);
        return el("span", {}, on ? "on " : "off ",
            el("button", {type: "button", class: "secondary", disabled: usable() ? null : "",
                          "data-key": `${functionId}.${name}:toggle`,
                          "aria-label": `Turn ${on ? "off" : "on"} ${label} of ${whose(functionId)}`,
                          onclick: () => send(functionId, name, on ? "0" : "1")}, on ? "Turn off" : "Turn on"),
            status(functionId, name));
    }

    // What persistentSettings says, in words, and the save the device offers.
    const SAVED = {
        0: "Not changed since the device started: it runs with the settings it keeps.",
        1: "Saved: the device keeps its settings as they are now across a restart.",
        2: "Changed since the last save: a restart brings back the settings the device keeps.",
    };

    function savedState(functionId, value) {
        const text = SAVED[value] || `The device says ${value}.`;
        return el("span", {}, el("span", {"data-saved": String(value)}, text), " ",
            el("button", {type: "button", class: value == 2 ? null : "secondary", disabled: usable() ? null : "",
                          "data-key": `${functionId}.persistentSettings:save`,
                          "aria-label": "Save the settings in the device",
                          onclick: () => send(functionId, "persistentSettings", "1")}, "Save the settings in the device"),
            status(functionId, "persistentSettings"));
    }

    function attrTable(functionId, attrs, table) {
        const t = el("table", {class: "pairs", "data-function": functionId});
        for (const [name, value] of Object.entries(attrs || {})) {
            const info = table[name] || {label: name};
            let cell;
            if (info.edit === "onoff") cell = onOff(functionId, name, value);
            else if (info.edit === "save") cell = savedState(functionId, value);
            else if (info.edit) cell = editor(functionId, name, info, value);
            else cell = Values.attrText(info, value);
            t.append(el("tr", {}, el("th", {title: name}, info.label),
                        el("td", {class: info.edit ? null : "value", "data-attr": name}, cell)));
        }
        return t;
    }

    function relayControls(functionId, attrs) {
        const now = String(attrs.state ?? attrs.advertisedValue ?? "");
        const box = el("div", {class: "switch"});
        for (const state of ["A", "B"]) {
            const m = Values.stateMeaning(attrs, state);
            // The button of the state the relay is in stays in the Tab
            // order (aria-disabled, not disabled): the button just pressed
            // becomes it, and keeps the focus.
            const current = now === state;
            box.append(el("button", {type: "button", "data-state": state, disabled: usable() ? null : "",
                                     "aria-disabled": current ? "true" : null, "data-key": `${functionId}.state:${state}`,
                                     // The name begins with the button's text, then says whose it is.
                                     "aria-label": current ? `${m || state}: now, the state of ${functionId}`
                                                           : `Switch to ${m ? `${m} (${state})` : state}: ${functionId}`,
                                     class: current ? "secondary" : null,
                                     onclick: ev => {
                                         if (ev.currentTarget.getAttribute("aria-disabled") !== "true")
                                             send(functionId, "state", state);
                                     }},
                          now === state ? `${m || state}: now` : `Switch to ${m ? `${m} (${state})` : state}`));
        }
        box.append(status(functionId, "state"));
        return box;
    }

    function functionCard(functionId, attrs) {
        const d = Values.describe(functionId, attrs, attrs.advertisedValue);
        const title = el("h2", {}, functionId, attrs.logicalName ? el("span", {class: "muted"}, ` \u00b7 ${attrs.logicalName}`) : null);
        const card = el("div", {class: "card fn", "data-fn": functionId}, title,
            el("p", {class: "reading", "data-reading": functionId}, ...Values.valueNodes(d)));
        if (Values.isRelay(functionId)) card.append(relayControls(functionId, attrs));
        card.append(attrTable(functionId, attrs, Values.FUNCTION));
        return card;
    }

    // The functions and their values first, as a person looks for them;
    // the module's details after. The control that had the keyboard (a
    // button just pressed, a field being typed into) keeps it.
    function render() {
        Values.keepFocus(() => {
            linksCard();
            const out = $("functions");
            const cards = [];
            for (const [functionId, attrs] of Object.entries(api || {}))
                if (functionId !== "module" && attrs && typeof attrs === "object") cards.push(functionCard(functionId, attrs));
            if (api && api.module) {
                cards.push(el("div", {class: "card fn", "data-fn": "module"}, el("h2", {}, "Module"),
                              attrTable("module", api.module, Values.MODULE)));
            }
            out.replaceChildren(...cards);
            out.classList.toggle("offline", !usable());
        });
    }

    // A new value of one function, in place (nothing typed is disturbed).
    function showValue(functionId, value) {
        const attrs = api && api[functionId];
        if (!attrs) return scheduleReload();
        attrs.advertisedValue = value;
        if (Values.isRelay(functionId) && "state" in attrs) attrs.state = value;
        const card = document.querySelector(`.card.fn[data-fn="${CSS.escape(functionId)}"]`);
        if (!card) return scheduleReload();
        const reading = card.querySelector(".reading");
        reading.replaceChildren(...Values.valueNodes(Values.describe(functionId, attrs, value)));
        reading.classList.add("changed");
        setTimeout(() => reading.classList.remove("changed"), 1000);
        for (const name of ["advertisedValue", "state"]) {
            const cell = card.querySelector(`td[data-attr="${name}"]`);
            if (cell) cell.textContent = value;
        }
        const relay = card.querySelector(".switch");
        if (relay) Values.keepFocus(() => relay.replaceWith(relayControls(functionId, attrs)));
    }

    function onLine(line) {
        if (line[0] === "y" && line.length >= 3) {
            const {device, func} = Live.deviceIndexOf(line[1], line[2]);
            if (device !== index) return;
            const functionId = byFunctionIndex.get(func);
            if (functionId) showValue(functionId, line.slice(3));
            else scheduleReload();
            return;
        }
        const long = Live.longLine(line);
        if (long) {
            // Its name or beacon, a function described anew, or the device
            // itself plugged or removed.
            if (long.serial === serial || (long.type === 2 && long.fields[0] === serial)) scheduleReload();
            return;
        }
        if ((line[0] === "s" || line[0] === "u") && line.length >= 3 &&
            Live.deviceIndexOf(line[1], line[2]).device === index)
            scheduleReload();
    }

    // The list's "web" link: the device's own page when it has one, else
    // this page with a word on why.
    async function ownPageFirst() {
        const target = `${base}index.html`;
        const abort = new AbortController();
        try {
            await Hub.request(target, {signal: abort.signal});
            abort.abort();
            location.replace(target);
            return true;
        } catch (e) {
            const why = e.status === 404 ? `${serial} serves no web page of its own.`
                                         : `The device's own page could not be opened (${e.message}).`;
            $("notice").replaceChildren(el("div", {class: "card notice", id: "noownpage"},
                el("p", {}, why, " This is the hub's page for the device."),
                el("p", {}, el("a", {href: "index.html"}, "Back to all devices"))));
            history.replaceState(null, "", DeviceLink.href(serial));
            return false;
        }
    }

    // The hub stopped or came back: its devices' controls follow.
    function reached(now) {
        if (now === reachable) return;
        reachable = now;
        if (api) render();
    }

    async function start() {
        // Another device, or the "web" link, on this same page: only the
        // fragment changed, so nothing would load it.
        window.addEventListener("hashchange", () => location.reload());
        if (!serial) {
            notFound();
            return;
        }
        // An address of the older form becomes one that a bookmark can
        // open without a password prompt.
        if (location.search) history.replaceState(null, "", DeviceLink.href(serial, web));
        if (web && await ownPageFirst()) return;
        scheduleReload = Live.debounced(() => load().catch(e => {
            if (Live.outOfReach(e)) reached(false);
            Hub.showError(Live.outOfReach(e) ? Live.DOWN : `${serial}: ${Hub.refusal(e, serial)}`);
        }), RELOAD_DELAY_MS);
        Hub.changeNeeds().then(text => {
            needs = text;
            if (api) Values.keepFocus(linksCard);
        });
        Live.run({load, onLine, onReach: reached, onLive: live => {
            if (hubItself) return;
            $("live").textContent = live ? "Live: values follow the hub's notifications." : "Not live: waiting for the hub.";
        }});
    }

    return {start};
})();
