// The hub's settings page. Each form is sent as a POST to its /api node,
// then module.persistentSettings=1 keeps it. The hub ignores a value it
// cannot parse without an error, so every plain field is read back and a
// value that did not take is shown as an error.
"use strict";

const Settings = (() => {
    const ENCODINGS = ["FORM", "JSON", "JSON_ARRAY", "CSV", "TESSA_API", "JSON_NUM", "EMONCMS", "AZURE",
                       "INFLUXDB", "MQTT", "TESSA_API_JZON", "PRTG", "INFLUXDB_V2"];
    const MASK = "*****";

    const $ = id => document.getElementById(id);

    function status(form, text, ok) {
        const s = form.querySelector(".status");
        s.textContent = text;
        s.className = `status ${ok ? "ok" : "err"}`;
    }

    function fill(module, network) {
        $("logicalName").value = module.logicalName;
        for (const name of ["httpPort", "httpsPort", "defaultPage", "discoverable", "callbackUrl", "callbackMethod",
                            "callbackEncoding", "callbackInitialDelay", "callbackMinDelay", "callbackMaxDelay"])
            $(name).value = network[name];
        for (const name of ["userPassword", "adminPassword"]) {
            $(name).value = "";
            $(`${name}State`).textContent = network[name] ? "(set)" : "(none)";
        }
        const cred = String(network.callbackCredentials || "");
        $("callbackUser").value = cred.includes(":") ? cred.slice(0, cred.indexOf(":")) : "";
        $("callbackSecret").value = "";
    }

    let loaded = {module: {}, network: {}};

    async function load() {
        const [module, network] = await Promise.all([Hub.getJson("/api/module.json"), Hub.getJson("/api/network.json")]);
        fill(module, network);
        loaded = {module, network};
        return loaded;
    }

    // Only what the person changed is sent: a value read back in another
    // form than it is written (a port of 0 reads as 0 but is stored as the
    // default) is not rewritten by saving its neighbours.
    function changed(form, pairs) {
        const node = loaded[form.dataset.node] || {};
        return pairs.filter(([name, value]) => !(name in node) || String(node[name]) !== String(value));
    }

    // The [name, value] pairs a form sends.
    function pairsOf(form) {
        switch (form.id) {
        case "identity":
            return [["logicalName", $("logicalName").value]];
        case "network":
            return ["httpPort", "httpsPort", "defaultPage", "discoverable"].map(n => [n, $(n).value]);
        case "passwords": {
            const out = [];
            for (const n of ["userPassword", "adminPassword"]) {
                if ($(`${n}Clear`).checked) out.push([n, ""]);
                else if ($(n).value) out.push([n, $(n).value]);
            }
            return out;
        }
        case "callback": {
            const out = ["callbackUrl", "callbackMethod", "callbackEncoding", "callbackInitialDelay",
                         "callbackMinDelay", "callbackMaxDelay"].map(n => [n, $(n).value]);
            if ($("callbackCredentialsClear").checked) out.push(["callbackCredentials", ""]);
            else if ($("callbackSecret").value) out.push(["callbackCredentials", `${$("callbackUser").value}:${$("callbackSecret").value}`]);
            return out;
        }
        }
        return [];
    }

    // Fields whose value must read back as sent (texts the hub may refuse
    // or shorten, numbers it may clamp).
    function mismatches(pairs, node) {
        const bad = [];
        for (const [name, sent] of pairs) {
            if (!(name in node) || name.endsWith("Password") || name === "callbackCredentials") continue;
            let got = String(node[name]);
            if (name === "callbackUrl" && sent && got === `${sent}/`) continue; // the hub adds the path "/"
            if (got !== String(sent)) bad.push(`${name} is ${JSON.stringify(got)}, not ${JSON.stringify(sent)}`);
        }
        return bad;
    }

    async function save(form) {
        const pairs = changed(form, pairsOf(form));
        if (!pairs.length) {
            status(form, "Nothing to change.", true);
            return;
        }
        const node = form.dataset.node;
        status(form, "Saving...", true);
        try {
            await Hub.post(`/api/${node}.json`, pairs);
            await Hub.post("/api/module.json", [["persistentSettings", "1"]]);
            const now = await Hub.getJson(`/api/${node}.json`);
            const module = await Hub.getJson("/api/module.json");
            const bad = mismatches(pairs, now);
            if (bad.length) {
                status(form, `Not accepted: ${bad.join("; ")}`, false);
            } else if (module.persistentSettings !== 1 && module.persistentSettings !== "SAVED") {
                status(form, "Changed, but the hub could not save its settings.", false);
            } else {
                status(form, "Saved.", true);
            }
            Hub.clearError();
            await load();
        } catch (e) {
            status(form, e.message, false);
            Hub.showError(e.message);
        }
    }

    function start() {
        const enc = $("callbackEncoding");
        ENCODINGS.forEach((name, i) => enc.append(Hub.el("option", {value: String(i)}, name)));
        for (const form of document.querySelectorAll("form.settings"))
            form.addEventListener("submit", ev => {
                ev.preventDefault();
                save(form);
            });
        load().catch(e => Hub.showError(e.message));
    }

    return {start};
})();
