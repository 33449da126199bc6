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

    // The nodes of a value cell: the value, then its unit or its meaning.
    function valueNodes(d) {
        // A function announced without a value has sent none yet.
        if (d.value === "") return [el("span", {class: "v muted novalue"}, "no value yet")];
        const out = [el("span", {class: "v"}, d.value)];
        if (d.value !== "" && d.unit) out.push(" ", el("span", {class: "unit"}, d.unit));
        if (d.meaning) out.push(" ", el("span", {class: "meaning"}, `(${d.meaning})`));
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

    return {MODULE, FUNCTION, isRelay, stateMeaning, describe, valueNodes, attrText};
})();
