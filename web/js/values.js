// How a device's values read to a person: the unit the device gives for a
// function, what a relay's state means where the device names its states,
// labels and units of the module's attributes, and which attributes a
// person may change from the pages.
"use strict";

const Values = (() => {
    const el = (...a) => Hub.el(...a);

    // The module's attributes, as the hub's own module and the devices
    // name them: label, unit, and whether the pages offer to change it.
    const MODULE = {
        productName: {label: "Product"},
        serialNumber: {label: "Serial number"},
        logicalName: {label: "Logical name", edit: "text"},
        productId: {label: "Product id"},
        productRelease: {label: "Product release"},
        firmwareRelease: {label: "Firmware"},
        persistentSettings: {label: "Settings", edit: "save"},
        luminosity: {label: "Luminosity", unit: "%", edit: "number"},
        beacon: {label: "Beacon", edit: "onoff"},
        upTime: {label: "Up time", unit: "ms"},
        usbCurrent: {label: "USB current", unit: "mA"},
        rebootCountdown: {label: "Reboot countdown", unit: "s"},
        userVar: {label: "User variable", edit: "number"},
    };

    // A function's attributes: the same for every function.
    const FUNCTION = {
        logicalName: {label: "Logical name", edit: "text"},
        advertisedValue: {label: "Advertised value"},
        unit: {label: "Unit"},
        state: {label: "State"},
        stateA: {label: "State A means"},
        stateB: {label: "State B means"},
        baseType: {label: "Base type"},
        functionIndex: {label: "Function index"},
    };

    function isRelay(functionId) { return /^relay/.test(functionId); }

    // What a relay state ("A" or "B") means by the device's own words, or
    // "" when it does not say.
    function stateMeaning(attrs, state) {
        if (!attrs || (state !== "A" && state !== "B")) return "";
        const m = attrs[`state${state}`];
        return m === undefined || m === null ? "" : String(m);
    }

    // A function's value as a person reads it: {value, unit, meaning}.
    function describe(functionId, attrs, value) {
        const unit = attrs && attrs.unit ? String(attrs.unit) : "";
        const meaning = isRelay(functionId) ? stateMeaning(attrs, value) : "";
        return {value: value === undefined || value === null ? "" : String(value), unit, meaning};
    }

    // The nodes of a value cell: the value and its unit; a state the
    // device names reads in its words first, its letter after.
    function valueNodes(d) {
        // A function announced without a value has sent none yet.
        if (d.value === "") return [el("span", {class: "v muted novalue"}, "no value yet")];
        if (d.meaning) return [el("span", {class: "v"}, d.meaning), " ", el("span", {class: "meaning"}, `(${d.value})`)];
        const out = [el("span", {class: "v"}, d.value)];
        if (d.unit) out.push(" ", el("span", {class: "unit"}, d.unit));
        return out;
    }

    // The shown text of an attribute, with its unit.
    function attrText(info, value) {
        if (value === null || value === undefined) return "";
        if (typeof value === "object") return JSON.stringify(value);
        let text = String(value);
        if (info && info.edit === "onoff") text = value == 1 ? "on" : "off";
        if (info && info.unit && text !== "") text += ` ${info.unit}`;
        return text;
    }

    // Keeps the keyboard's place while run() draws controls anew. A
    // control that may be drawn again carries data-key, the same for the
    // same control of the same device or function, and may name in
    // data-home the key of one that stands in for it when it is gone
    // (a device's link when the device goes offline). A field keeps what
    // was typed and where the caret was.
    function keepFocus(run) {
        const had = document.activeElement;
        const key = had && had.getAttribute ? had.getAttribute("data-key") : null;
        if (!key) return run();
        const home = had.getAttribute("data-home");
        const typed = had.tagName === "INPUT" ? {value: had.value, start: had.selectionStart, end: had.selectionEnd} : null;
        const out = run();
        if (had.isConnected && document.activeElement === had) return out;
        for (const k of [key, home]) {
            const again = k && document.querySelector(`[data-key="${CSS.escape(k)}"]`);
            if (!again || again.disabled) continue;
            if (typed && again.tagName === "INPUT") {
                again.value = typed.value;
                try {
                    again.setSelectionRange(typed.start, typed.end);
                } catch (e) {
                    // A number field has no caret to put back.
                }
            }
            again.focus({preventScroll: true});
            break;
        }
        return out;
    }

    return {MODULE, FUNCTION, isRelay, stateMeaning, describe, valueNodes, attrText, keepFocus};
})();
