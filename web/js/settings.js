// The hub's settings page. Each form is sent as one POST to /api with its
// function's assignments and module.persistentSettings=1, which keeps them. The hub ignores a value it
// cannot parse without an error, so every plain field is read back and a
// value that did not take is shown as an error.
"use strict";

const Settings = (() => {
    // The setting's values in order, each with its name in the hub's API,
    // a name a person reads and what a callback with it sends.
    const ENCODING_INFO = [
        ["FORM", "Form fields", "the time, the network name and every value as form fields (name=value)"],
        ["JSON", "JSON, values as texts", "one JSON object: the time, the network name and every value as a text"],
        ["JSON_ARRAY", "JSON inside an array", "the same JSON object, inside [ and ]"],
        ["CSV", "CSV lines", "a line with the time, then one name,value line per value"],
        ["TESSA_API", "The whole API (JSON)", "the hub's whole API tree and that of every device, in one JSON object"],
        ["JSON_NUM", "JSON, numbers only", "a JSON object of the time and every measured value as a bare number " +
                                           "(relays and texts left out)"],
        ["EMONCMS", "Emoncms form", "the time and a json= item of the measured values, as an Emoncms server reads them"],
        ["AZURE", "Azure (JSON)", "the same JSON object as \"JSON, values as texts\""],
        ["INFLUXDB", "InfluxDB line protocol", "one line: the network name, the hub's address, every measured " +
                                               "value and the time in seconds. An InfluxDB 1.x server needs " +
                                               "&precision=s at the end of the URL: without it, it stores every " +
                                               "point at 1970 and still answers success"],
        ["MQTT", "MQTT", "no HTTP request: every value is published to the broker, under the topic root"],
        ["TESSA_API_JZON", "The whole API, firmware first (JSON)", "the whole API as above, after asking every " +
                                                                   "device for its firmware release"],
        ["PRTG", "PRTG result", "a PRTG result object with one channel per measured value"],
        ["INFLUXDB_V2", "InfluxDB 2 line protocol", "the InfluxDB line, to an InfluxDB 2 server with its token"],
    ];
    const ENCODINGS = ENCODING_INFO.map(e => e[0]);
    const MQTT = ENCODINGS.indexOf("MQTT");
    // The longest callback URL the hub keeps.
    const URL_MAX = 127;

    function encodingName(i) { return ENCODING_INFO[i] ? ENCODING_INFO[i][1] : String(i); }

    // What the hub makes of a callback URL by its beginning (exact case, as
    // the hub compares): a broker's (MQTT), a WebSocket's (which is plain
    // HTTP unless the encoding is an API one), plain HTTP, or none.
    function urlKind(url) {
        if (!url) return null;
        if (url.startsWith("tcp://") || url.startsWith("tcps://")) return "mqtt";
        if (url.startsWith("ws://") || url.startsWith("wss://")) return "ws";
        return "http";
    }

    // The encoding the URL needs when the chosen one cannot work with it
    // (the hub would send nothing), else null: [encoding, why].
    function misfit(url, encoding) {
        const kind = urlKind(url);
        if (kind === "mqtt" && encoding !== MQTT)
            return [MQTT, `A ${url.slice(0, url.indexOf(":"))}:// URL is an MQTT broker's: the hub publishes to it ` +
                          `with the encoding MQTT, not ${encodingName(encoding)}.`];
        if (kind && kind !== "mqtt" && encoding === MQTT) {
            return [kind === "ws" ? ENCODINGS.indexOf("TESSA_API") : ENCODINGS.indexOf("JSON"),
                    "The encoding MQTT needs a tcp:// or tcps:// URL (an MQTT broker): to this URL the hub " +
                    "would send nothing."];
        }
        return null;
    }

    // Says beside the encoding when it no longer fits the URL, and offers
    // the one that does.
    function showFit() {
        const url = $("callbackUrl").value.trim();
        const encoding = Number($("callbackEncoding").value);
        // A broker is sent no HTTP request: a method means nothing there.
        $("callbackMethodRow").hidden = urlKind(url) === "mqtt" || encoding === MQTT;
        $("callbackEncodingSends").textContent = ENCODING_INFO[encoding] ? `Sends ${ENCODING_INFO[encoding][2]}.` : "";
        const m = misfit(url, encoding);
        $("callbackFit").hidden = !m;
        if (!m) return null;
        $("callbackFitText").textContent = m[1];
        $("callbackFitUse").textContent = `Use ${encodingName(m[0])}`;
        $("callbackFitUse").dataset.encoding = String(m[0]);
        return m;
    }

    const $ = id => document.getElementById(id);

    function status(form, text, ok) {
        Hub.status(form.querySelector(".status"), text, !!ok);
    }

    function fill(module, network) {
        $("logicalName").value = module.logicalName;
        // The ports are shown, not edited: the command line sets them.
        for (const name of ["httpPort", "httpsPort"]) $(name).textContent = network[name] ? String(network[name]) : "off";
        for (const name of ["defaultPage", "discoverable", "callbackUrl", "callbackMethod", "callbackEncoding",
                            "callbackInitialDelay", "callbackMinDelay", "callbackMaxDelay"])
            $(name).value = network[name];
        for (const name of ["userPassword", "adminPassword"]) {
            $(name).value = "";
            $(`${name}Again`).value = "";
            $(`${name}State`).textContent = network[name] ? "(set)" : "(none)";
        }
        const cred = String(network.callbackCredentials || "");
        $("callbackUser").value = cred.includes(":") ? cred.slice(0, cred.indexOf(":")) : "";
        $("callbackSecret").value = "";
        showFit();
    }

    let loaded = {module: {}, network: {}};

    function answerError(url, r) {
        const e = new Error(`${url}: ${r.status} ${r.statusText}`);
        e.status = r.status;
        e.statusText = r.statusText;
        return e;
    }

    // auth: {user, password} reads with the page's own digest answer (a
    // password just set, which the browser does not know yet); else the
    // browser's credentials.
    async function readJson(url, auth) {
        if (!auth) return Hub.getJson(url);
        const r = await Digest.request(url, {}, auth.user, auth.password);
        if (!r.ok) throw answerError(url, r);
        return Hub.parseJson(url, await r.text());
    }

    async function load(auth) {
        const [module, network] = await Promise.all([readJson("/api/module.json", auth), readJson("/api/network.json", auth)]);
        fill(module, network);
        loaded = {module, network};
        return loaded;
    }

    // Only what the person changed is sent: a value read back in another
    // form than it is written is not rewritten by saving its neighbours.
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
            return ["defaultPage", "discoverable"].map(n => [n, $(n).value]);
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
            if (got === String(sent)) continue;
            if (name === "defaultPage")
                bad.push(`the hub has no page or file named ${JSON.stringify(sent)}, so the default page stays ` +
                         `${JSON.stringify(got || "index.html")}`);
            else if (name === "logicalName") bad.push(`the hub took the name as ${JSON.stringify(got)}`);
            else bad.push(`${labelOf(name)} is ${JSON.stringify(got)}, not ${JSON.stringify(sent)}`);
        }
        return bad;
    }

    // A field's label inside a sentence ("the HTTP port").
    function labelOf(name) {
        const label = document.querySelector(`label[for="${CSS.escape(name)}"]`);
        const text = label ? label.textContent.trim() : name;
        return `the ${/^[A-Z][a-z]/.test(text) ? text[0].toLowerCase() + text.slice(1) : text}`;
    }

    // A password in force but not kept shows so beside its field.
    function markUnsaved(pairs) {
        for (const [name, value] of pairs)
            if (name.endsWith("Password")) $(`${name}State`).textContent = value ? "(in force, NOT saved)" : "(removed, NOT saved)";
    }

    function isSaved(module) {
        return module && (module.persistentSettings === 1 || module.persistentSettings === "SAVED");
    }

    // The account whose password the hub asks for now, when the person has
    // just typed it: an admin password guards every change once it is set,
    // a user password every request.
    function typedAccount(pairs) {
        const sent = Object.fromEntries(pairs);
        const adminAfter = "adminPassword" in sent ? sent.adminPassword : loaded.network.adminPassword;
        if (sent.adminPassword) return {user: "admin", password: sent.adminPassword};
        if (sent.userPassword && !adminAfter) return {user: "user", password: sent.userPassword};
        return null;
    }

    const NOT_SAVED = {
        passwords: "NOT SAVED: the new password is in force now, but after a restart the hub has its old " +
                   "password again. Press Save again.",
        other: "NOT SAVED: the change is in force now, but after a restart the hub has its old settings " +
               "again. Press Save again.",
    };

    // The change and the save go in one request (the /api folder takes both
    // functions' assignments through ctx), so a new password cannot be in
    // force without being kept: its rights were checked before it changed.
    // Only a first admin password stops the rest of its own request, which
    // then lacks the admin rights it now needs; the save is sent again with
    // the page's own answer to the hub's challenge.
    // A reason not to send the form, in words, or null.
    function refusedBeforeSending(form) {
        if (form.id === "identity") {
            const why = markName();
            if (why) return `Not saved: ${why}`;
        }
        if (form.id === "passwords") {
            for (const [n, what] of [["userPassword", "user"], ["adminPassword", "admin"]]) {
                const again = $(`${n}Again`);
                const differs = !$(`${n}Clear`).checked && $(n).value !== again.value;
                if (differs) again.setAttribute("aria-invalid", "true");
                else again.removeAttribute("aria-invalid");
                if (differs) {
                    again.focus();
                    return `Not saved: the two ${what} passwords differ. Type the new ${what} password in both fields.`;
                }
            }
        }
        if (form.id === "callback") {
            const why = callbackUrlProblem($("callbackUrl").value.trim());
            if (why) {
                $("callbackUrl").setAttribute("aria-invalid", "true");
                return `Not saved: ${why}`;
            }
            $("callbackUrl").removeAttribute("aria-invalid");
            const m = showFit();
            if (m) return `Not saved: ${m[1]} Choose ${encodingName(m[0])} (or another URL) first.`;
            const min = Number($("callbackMinDelay").value), max = Number($("callbackMaxDelay").value);
            if ($("callbackMinDelay").value !== "" && $("callbackMaxDelay").value !== "" && min > max) {
                $("callbackMinDelay").setAttribute("aria-invalid", "true");
                return `Not saved: the minimum delay (${min} s) is above the maximum delay (${max} s). ` +
                       "Make the minimum the smaller one.";
            }
            $("callbackMinDelay").removeAttribute("aria-invalid");
        }
        return null;
    }

    const SCHEMES = ["http://", "https://", "ws://", "wss://", "tcp://", "tcps://"];

    // Why the hub would not keep the callback URL as typed, or could not
    // reach anything with it, in words; null when it is fine (or empty:
    // callbacks off).
    function callbackUrlProblem(url) {
        if (!url) return null;
        if (!SCHEMES.some(p => url.startsWith(p)))
            return `the URL does not begin with ${SCHEMES.slice(0, -1).join(", ")} or ${SCHEMES[SCHEMES.length - 1]} ` +
                   `(in lower case): write it as http://${url.replace(/^[a-z]*:\/\//i, "")} for a web server.`;
        // Refused whole by the hub, not cut: said here first.
        if (url.length > URL_MAX)
            return `the URL has ${url.length} characters: the hub keeps at most ${URL_MAX}.`;
        // The hub ends a URL without a path with "/".
        if (url.indexOf("/", 7) < 0 && url.length + 1 > URL_MAX)
            return `the URL has no path, so the hub adds "/" after the host, which makes ${url.length + 1} ` +
                   `characters: it keeps at most ${URL_MAX}.`;
        return null;
    }

    // What the hub keeps but the server will not take as meant: a warning
    // beside "Saved", or null.
    function callbackWarning(node) {
        const encoding = Number("callbackEncoding" in node ? node.callbackEncoding : $("callbackEncoding").value);
        if (encoding !== ENCODINGS.indexOf("INFLUXDB")) return null;
        const url = String("callbackUrl" in node ? node.callbackUrl : $("callbackUrl").value.trim());
        if (!url || /[?&]precision=/.test(url)) return null;
        return "Saved, but the URL has no precision=: an InfluxDB 1.x server then reads the times as " +
               "nanoseconds and stores every point at 1970 (and still answers success). Add &precision=s " +
               "to the URL.";
    }


    // Why the default page typed would leave the hub's address on "not
    // found", or null: the hub is asked whether it has that page.
    async function defaultPageProblem(pairs) {
        const typed = (pairs.find(([n]) => n === "defaultPage") || [])[1];
        if (!typed) return null;
        let r;
        try {
            r = await fetch(new URL(`/${typed.replace(/^[\/\\]+/, "").split("/").map(encodeURIComponent).join("/")}`,
                                    location.origin), {method: "HEAD", cache: "no-store",
                                                       signal: AbortSignal.timeout(Hub.answerMs("/"))});
        } catch (e) {
            return null; // the save says what became of it
        }
        if (r.status !== 404) return null;
        $("defaultPage").setAttribute("aria-invalid", "true");
        return `Not saved: the hub has no page or file named ${JSON.stringify(typed)}, so its address would open ` +
               "on \"not found\". Type the name of one of its pages (such as files.html) or of a file uploaded on " +
               "the Files page, or leave the field empty for the device list.";
    }

    async function save(form) {
        $("defaultPage").removeAttribute("aria-invalid");
        const refused = refusedBeforeSending(form) ||
                        (form.id === "network" ? await defaultPageProblem(changed(form, pairsOf(form))) : null);
        if (refused) {
            status(form, refused, false);
            return;
        }
        const pairs = changed(form, pairsOf(form));
        if (!pairs.length) {
            status(form, "Nothing to change.", true);
            return;
        }
        // The hub reads a text of this form as a stored password (the form
        // it shows an admin), not as a new one.
        const stored = pairs.find(([n, v]) => n.endsWith("Password") && /^[A-Za-z0-9+/_-]{21}[AQgw]==$/.test(v));
        if (stored) {
            status(form, `Not saved: the hub would take this ${stored[0] === "userPassword" ? "user" : "admin"} ` +
                         "password for a stored one (22 letters or digits and \"==\"). Choose another.", false);
            return;
        }
        const node = form.dataset.node;
        const notSaved = NOT_SAVED[form.id] || NOT_SAVED.other;
        status(form, "Saving...", true);
        let tree;
        try {
            tree = await Hub.postJson("/api.json", [["ctx", node], ...pairs, ["ctx", "module"], ["persistentSettings", "1"]]);
        } catch (e) {
            status(form, `Not saved: ${Hub.refusal(e, "the settings")}`, false);
            return;
        }
        const account = typedAccount(pairs);
        let module = tree.module;
        try {
            if (!isSaved(module) && account) {
                const r = await Digest.request("/api/module.json", Hub.postOptions([["persistentSettings", "1"]]),
                                               account.user, account.password);
                if (!r.ok) throw answerError("/api/module.json", r);
                module = Hub.parseJson("/api/module.json", await r.text());
            }
        } catch (e) {
            status(form, `${notSaved} (${Hub.refusal(e, "the settings")})`, false);
            markUnsaved(pairs);
            return;
        }
        if (!isSaved(module)) {
            status(form, notSaved, false);
            markUnsaved(pairs);
            return;
        }
        const bad = mismatches(pairs, tree[node] || {});
        const warning = form.id === "callback" ? callbackWarning(tree[node] || {}) : null;
        if (bad.length) status(form, `Saved, but not as sent: ${bad.join("; ")}`, false);
        else if (warning) status(form, warning, false);
        else status(form, "Saved.", true);
        Hub.clearError();
        try {
            const now = await load(account);
            // The header names the hub as it is now, and a refusal later
            // names the passwords now in force.
            await Hub.showName(now.module);
            // Read with the page's own answer, the stored passwords show what
            // that answer may do, not what the browser may: it reads again.
            await Hub.learnGuards(account ? undefined : now.network);
            await showNeeds();
        } catch (e) {
            Hub.showError(`The settings could not be read back: ${Hub.refusal(e, "the settings")}`);
        }
    }

    // Marks the hub's name field while it holds a name the hub would not
    // keep (it is let in as typed) and says why beside it: the reason, or null.
    function markName() {
        const field = $("logicalName");
        const why = Hub.nameProblem(field.value);
        if (why) field.setAttribute("aria-invalid", "true");
        else field.removeAttribute("aria-invalid");
        $("logicalNameRule").textContent = why ? `Will not be taken: ${why}` : Hub.NAME_RULE;
        $("logicalNameRule").className = why ? "hint err" : "muted hint";
        return why;
    }

    // Beside every Save button: the password a change needs that the
    // browser has not given, so that a Save does not only fail when pressed.
    async function showNeeds() {
        const text = await Hub.changeNeeds();
        for (const form of document.querySelectorAll("form.settings")) {
            const row = form.querySelector("button[type=submit]").parentNode;
            let note = row.querySelector(".needs");
            if (!note) row.append(note = Hub.el("div", {class: "muted needs"}));
            note.textContent = text;
            note.hidden = !text;
        }
    }

    function start() {
        const enc = $("callbackEncoding");
        ENCODING_INFO.forEach(([code, name], i) => enc.append(Hub.el("option", {value: String(i)},
                                                                      name === code ? name : `${name} (${code})`)));
        $("logicalNameRule").textContent = Hub.NAME_RULE;
        $("logicalName").addEventListener("input", markName);
        for (const id of ["callbackUrl", "callbackEncoding"]) $(id).addEventListener("input", showFit);
        $("callbackFitUse").addEventListener("click", ev => {
            enc.value = ev.target.dataset.encoding;
            showFit();
        });
        for (const form of document.querySelectorAll("form.settings"))
            form.addEventListener("submit", ev => {
                ev.preventDefault();
                save(form);
            });
        load().then(l => Hub.learnGuards(l.network)).then(showNeeds)
            .catch(e => Hub.showError(`The settings could not be read: ${Hub.refusal(e, "the settings")}`));
    }

    return {start};
})();
