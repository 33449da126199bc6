// Shared by the hub's pages: the page frame (navigation and the error
// banner), DOM building that never parses device-supplied text as HTML,
// and requests that turn every failure into a shown error.
"use strict";

const Hub = (() => {
    // A page's own word for a browser that could not load its scripts (no
    // password given): they did load.
    document.addEventListener("DOMContentLoaded", () => {
        const without = document.getElementById("noscripts");
        if (without) without.remove();
        watchResults();
    });

    const PAGES = [
        ["index.html", "Devices"],
        ["settings.html", "Settings"],
        ["logs.html", "Log"],
        ["files.html", "Files"],
        ["firmware.html", "Firmware"],
        ["callback.html", "Callback"],
        ["/api", "API"],
    ];
    // Opened beside the hub's pages: the /api form has no way back to them.
    const NEW_TAB = new Set(["/api"]);

    // el("td", {class: "value"}, "text", childNode...): strings become
    // text nodes, never markup.
    function el(tag, attrs, ...children) {
        const node = document.createElement(tag);
        for (const [k, v] of Object.entries(attrs || {})) {
            if (v === undefined || v === null) continue;
            if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
            else node.setAttribute(k, v);
        }
        for (const c of children) {
            if (c === undefined || c === null) continue;
            node.append(c instanceof Node ? c : document.createTextNode(String(c)));
        }
        return node;
    }

    function banner() { return document.getElementById("banner"); }

    // Result texts beside controls are read out when they change: a polite
    // live region (status) each, made one before its first text so that the
    // first text is read out too. The error banner is the assertive one.
    const RESULT_SELECTOR = ".status, .outcome";

    function makeLive(node) {
        if (!(node instanceof Element)) return;
        const all = node.matches(RESULT_SELECTOR) ? [node] : [];
        all.push(...node.querySelectorAll(RESULT_SELECTOR));
        for (const r of all) {
            if (!r.hasAttribute("role")) r.setAttribute("role", "status");
            if (!r.hasAttribute("aria-live")) r.setAttribute("aria-live", "polite");
        }
    }

    function watchResults() {
        makeLive(document.body);
        new MutationObserver(changes => {
            for (const c of changes) c.addedNodes.forEach(makeLive);
        }).observe(document.body, {childList: true, subtree: true});
    }

    function showError(text) {
        const b = banner();
        if (!b) return;
        b.textContent = text;
        b.classList.add("shown");
    }

    function clearError() {
        const b = banner();
        if (b) b.classList.remove("shown");
    }

    // Which passwords guard the hub, as far as this page has seen: a user
    // password guards every request, an admin password every change.
    // admin: this browser signed in as admin (the hub shows stored passwords
    // to admin requests only, "*****" to others).
    const guards = {user: false, admin: false, signedInAsAdmin: false};
    let guardsRead = null;

    // network: the network.json the caller just read, else it is read.
    function learnGuards(network) {
        guardsRead = (async () => {
            try {
                const n = network || await getJson("/api/network.json");
                guards.user = !!n.userPassword;
                guards.admin = !!n.adminPassword;
                guards.signedInAsAdmin = guards.admin && n.adminPassword !== "*****";
            } catch (e) {
                if (e.status === 401) guards.user = true;
            }
            return guards;
        })();
        return guardsRead;
    }

    // The guards as far as the page has seen them (a promise).
    function guardsKnown() { return guardsRead || learnGuards(); }

    // Which password a change needs that this browser has not given, in
    // words, or "" when a change needs none the browser lacks.
    async function changeNeeds() {
        const g = await (guardsRead || learnGuards());
        if (!g.admin || g.signedInAsAdmin) return "";
        return "Changes need the admin password: when the browser asks, sign in with the user name admin and the " +
               "admin password.";
    }

    // Every page's title reads "<what the page shows> - <the hub's name>".
    let pageTitle = "";
    let hubName = "";

    function showTitle() {
        document.title = hubName ? `${pageTitle} - ${hubName}` : pageTitle;
    }

    // What the page shows, in its title (the hub's name follows it).
    function setTitle(what) {
        pageTitle = what;
        showTitle();
    }

    // The hub's name in the header and the title: the hub as it is now
    // (module is its module.json when the caller just read it).
    async function showName(module) {
        const m = module || await getJson("/api/module.json");
        hubName = m.logicalName || m.serialNumber;
        const brand = document.getElementById("brand");
        if (brand) brand.textContent = hubName;
        if (!pageTitle) pageTitle = document.title;
        showTitle();
    }

    // The frame of every page: header with navigation, error banner.
    function frame(active) {
        const nav = el("nav", {});
        for (const [href, label] of PAGES)
            nav.append(el("a", {href, class: href === active ? "active" : null,
                                target: NEW_TAB.has(href) ? "_blank" : null, rel: NEW_TAB.has(href) ? "noopener" : null,
                                title: NEW_TAB.has(href) ? "opens in a new tab" : null}, label));
        const header = el("header", {}, el("span", {class: "brand", id: "brand"}, "Nodeharbor"), nav);
        document.body.prepend(header, el("div", {id: "banner", class: "banner", role: "alert"}));
        placeSignInBar();
        showName().catch(() => {});
        learnGuards();
    }

    const NO_ANSWER = "the hub does not answer: check that it still runs and that this computer reaches it";

    // A failed request in words: what happened and what the person can do.
    // what names the thing acted upon ("the settings", "note.txt"). The
    // caller puts its own word in front ("Not saved: ").
    function refusal(e, what) {
        const thing = what || "it";
        if (!e) return "something went wrong: try again.";
        // A change sent to a hub that then stopped answering may still be
        // made when it runs again.
        if (e.noAnswer && e.sent) return `${NO_ANSWER}. It may still make the change when it answers again: reload ` +
                                         "the page then to see what it holds.";
        if (e.noAnswer) return `${NO_ANSWER}, then try again.`;
        switch (e.status) {
        case 401:
            if (e.held) return `this page waits until you sign in. ${signInWords()}`;
            if (guards.admin && guards.user)
                return "this needs the admin password: try again and, when the browser asks, sign in with the user " +
                       "name admin and the admin password.";
            if (guards.user)
                return "this needs the hub's password: try again and, when the browser asks, sign in with the user " +
                       "name user and the user password (or admin and the admin password).";
            if (guards.admin)
                return "this needs the admin password: try again and, when the browser asks, sign in with the user " +
                       "name admin and the admin password.";
            // Set from elsewhere since the page opened: which one, the page
            // cannot tell.
            return "the hub now asks for a password that was set after this page opened: try again and, when the " +
                   "browser asks, give the user name user and the user password, or admin and the admin password.";
        case 404:
            return `${thing} is gone: the device was unplugged, or the hub no longer has it. Reload the page to see ` +
                   "what is there now.";
        case 413:
            return `${thing} is too big for the hub: choose a smaller one, or delete files to make room.`;
        case 400:
            return `the hub could not read the request for ${thing}: reload the page and try again.`;
        case 414:
            return `the request for ${thing} is too long for the hub: shorten the texts you typed.`;
        case 503:
            return "the hub is busy just now: try again in a moment.";
        }
        if (e.status) return `the hub refused it (its answer: ${e.status} ${e.statusText || ""}).`.replace(" )", ")");
        if (e.badAnswer) return "the hub's answer could not be read: reload the page and try again.";
        return e.message;
    }

    // How long a request may wait for the hub's answer before the page
    // says the hub does not answer (a hub that hangs keeps the connection
    // open: without a bound the page would wait for ever). A device's
    // answer may take the hub's own 45 s relay deadline (a busy device is
    // retried until then, then answered 503); the hub's own pages answer
    // at once. A stream (the notifications, a flash's steps) may stay
    // silent between pieces for as long as a flash step waits on its device.
    const ANSWER_MS = 15000;
    const RELAYED_ANSWER_MS = 50000;
    const STREAM_SILENCE_MS = 65000;

    function answerMs(url) {
        return /^\/(bySerial|byName)\//.test(new URL(url, location.origin).pathname) ? RELAYED_ANSWER_MS : ANSWER_MS;
    }

    // An AbortSignal that fires after ms, and when signal (the caller's,
    // if any) fires: {signal, timedOut(), disarm() (the time only),
    // clear() (the time and the caller's signal), stop()}.
    function deadline(ms, signal) {
        const abort = new AbortController();
        let timedOut = false, timer = null;
        const restart = () => {
            clearTimeout(timer);
            timer = setTimeout(() => {
                timedOut = true;
                abort.abort();
            }, ms);
        };
        const follow = () => abort.abort();
        if (signal) {
            if (signal.aborted) abort.abort();
            signal.addEventListener("abort", follow);
        }
        restart();
        return {signal: abort.signal, timedOut: () => timedOut, stop: () => abort.abort(),
                disarm: () => clearTimeout(timer),
                clear: () => {
                    clearTimeout(timer);
                    if (signal) signal.removeEventListener("abort", follow);
                }};
    }

    // A refusal for want of a password (401): the browser opens its prompt
    // for every such answer, so a page that asks again by itself (a poll)
    // would bring the prompt back after every Cancel. After one, requests
    // the page makes by itself wait until the person signs in; what the
    // person does (a click, a key) still goes out and may bring the prompt.
    let held = null; // {url} of the refused request, while requests wait

    function byPerson() {
        return !!(navigator.userActivation && navigator.userActivation.isActive);
    }

    function hold(url, method) {
        if (!held) held = {url: null};
        // Asking again for what was refused brings the prompt back: a read.
        if ((method || "GET").toUpperCase() === "GET") held.url = url;
        // A page with its own offer to sign in (Firmware) shows that one.
        if (document.getElementById("signin")) return;
        (document.getElementById("signInBar") || placeSignInBar()).hidden = false;
    }

    // Inside the page's main part: what a reader's landmarks hold.
    function placeSignInBar() {
        const bar = signInBar();
        const main = document.querySelector("main");
        if (main) main.prepend(bar);
        else document.body.append(bar);
        return bar;
    }

    function release() {
        held = null;
        const bar = document.getElementById("signInBar");
        if (bar) bar.hidden = true;
    }

    function heldError(url) {
        const e = httpError(url, 401, "Unauthorized");
        e.held = true;
        return e;
    }

    // Signs in: asks the hub again for what it refused, which brings the
    // browser's prompt. Resolves true when the hub took the password.
    async function signIn() {
        const url = (held && held.url) || "/api/module.json";
        held = null;
        try {
            await request(url);
        } catch (e) {
            if (e.status === 401) return false;
        }
        release();
        clearError();
        learnGuards();
        return true;
    }

    function signInBar() {
        const said = el("span", {id: "signInSaid"});
        const button = el("button", {type: "button", id: "signInBarButton", onclick: async () => {
            said.textContent = "Signing in...";
            if (await signIn()) said.textContent = "";
            else said.textContent = signInWords();
        }}, "Sign in");
        const bar = el("div", {id: "signInBar", class: "card notice signin-bar", hidden: ""},
                       el("p", {}, "The hub asks for a password: this page stopped asking the hub for news, so " +
                                   "that the browser does not ask you again and again. ", said), button);
        said.textContent = signInWords();
        return bar;
    }

    function signInWords() {
        return "Choose Sign in and, when the browser asks, give the user name user and the user password, or admin " +
               "and the admin password.";
    }

    async function request(url, options) {
        const opts = Object.assign({cache: "no-store"}, options || {});
        if (held && !opts.signIn && !byPerson()) throw heldError(url);
        const stream = !!opts.stream;
        delete opts.stream;
        delete opts.signIn;
        const limit = deadline(answerMs(url), opts.signal);
        opts.signal = limit.signal;
        let r;
        try {
            // From the origin: a page opened as http://user:password@hub/
            // has a base URL that fetch() refuses to use.
            const target = new URL(url, location.origin + location.pathname + location.search);
            r = await fetch(target, opts);
        } catch (e) {
            limit.clear();
            if (e.name === "AbortError" && !limit.timedOut()) throw e; // the caller's own
            const lost = noAnswer(url);
            lost.sent = limit.timedOut() && (opts.method || "GET").toUpperCase() !== "GET";
            throw lost;
        }
        if (r.ok && held) release(); // the person signed in
        if (!r.ok) {
            limit.clear();
            if (r.status === 401) hold(url, opts.method);
            throw httpError(url, r.status, r.statusText);
        }
        // The time-out stays armed over the body (a hub that hangs halfway
        // through its answer): body() reads it whole within it.
        r.limit = limit;
        if (stream) limit.disarm(); // the caller may still stop it
        return r;
    }

    // The body of an answer of request(), bounded by its time-out.
    async function body(url, r) {
        try {
            return await r.arrayBuffer();
        } catch (e) {
            if (e.name === "AbortError" && r.limit && !r.limit.timedOut()) throw e;
            throw noAnswer(url);
        } finally {
            if (r.limit) r.limit.clear();
        }
    }

    // An answer other than 2xx; the status stays readable for pages that
    // say in words what it means to them (404: no such device).
    function httpError(url, status, statusText) {
        const e = new Error(`${url}: ${status} ${statusText}`);
        e.status = status;
        e.statusText = statusText;
        return e;
    }

    // The message names no address: it is shown to a person, who can do
    // nothing with the request's path.
    function noAnswer(url) {
        const e = new Error(`${NO_ANSWER[0].toUpperCase()}${NO_ANSWER.slice(1)}.`);
        e.noAnswer = true;
        e.url = url;
        return e;
    }

    // A multipart POST whose sending is reported as it goes (fetch() tells
    // nothing until the answer): onProgress(sent, total) while the body
    // goes out; resolves with the answer's text.
    function upload(url, data, onProgress) {
        return new Promise((resolve, reject) => {
            if (held && !byPerson()) return reject(heldError(url));
            const x = new XMLHttpRequest();
            // Bounded by the time without any progress: a large file on a
            // slow link takes long, a hub that hangs sends nothing back.
            let timer = null;
            const quiet = () => {
                clearTimeout(timer);
                timer = setTimeout(() => {
                    x.onerror = x.onload = null;
                    x.abort();
                    const lost = noAnswer(url);
                    lost.sent = true;
                    reject(lost);
                }, ANSWER_MS);
            };
            x.open("POST", new URL(url, location.origin));
            x.upload.onprogress = ev => {
                quiet();
                if (onProgress && ev.lengthComputable) onProgress(ev.loaded, ev.total);
            };
            x.onprogress = quiet;
            x.onload = () => {
                clearTimeout(timer);
                if (x.status === 401) hold(url, "POST");
                if (x.status >= 200 && x.status < 300) resolve(x.responseText);
                else reject(httpError(url, x.status, x.statusText));
            };
            x.onerror = () => {
                clearTimeout(timer);
                reject(noAnswer(url));
            };
            quiet();
            x.send(data);
        });
    }

    // The status text beside a control: ok true (done), false (failed) or
    // undefined (under way).
    function status(id, text, ok) {
        const s = typeof id === "string" ? document.getElementById(id) : id;
        makeLive(s);
        // A failure interrupts what is being read; the rest waits its turn.
        s.setAttribute("aria-live", ok === false ? "assertive" : "polite");
        s.textContent = text;
        s.className = `status ${ok === undefined ? "busy" : ok ? "ok" : "err"}`;
    }

    // Several outcomes beside a control, a line each: lines is [[text, ok]...],
    // each line in the colour of its own ok.
    function statusLines(id, lines) {
        const s = document.getElementById(id);
        makeLive(s);
        s.setAttribute("aria-live", lines.some(([, ok]) => !ok) ? "assertive" : "polite");
        s.replaceChildren(...lines.flatMap(([text, ok], i) =>
            [...(i ? ["\n"] : []), el("span", {class: ok ? "ok" : "err"}, text)]));
        s.className = "status";
    }

    // The text in the character set the answer declares (the hub's JSON is
    // ISO 8859-1; text() would read every answer as UTF-8).
    async function getText(url, options) {
        const r = await request(url, options);
        const m = /charset=([^;\s]+)/i.exec(r.headers.get("Content-Type") || "");
        let decoder;
        try {
            decoder = new TextDecoder(m ? m[1] : "utf-8");
        } catch (e) {
            decoder = new TextDecoder("utf-8");
        }
        return decoder.decode(await body(url, r));
    }

    function parseJson(url, text) {
        try {
            return JSON.parse(text);
        } catch (e) {
            const bad = new Error(`${url}: the answer is not JSON`);
            bad.badAnswer = true;
            throw bad;
        }
    }

    async function getJson(url, options) { return parseJson(url, await getText(url, options)); }

    // Reads a streamed answer, calling onText with each piece of text, and
    // onOpen (if given) once the answer has begun.
    async function stream(url, onText, options, onOpen) {
        const r = await request(url, Object.assign({}, options || {}, {stream: true}));
        const limit = r.limit;
        try {
            await readPieces(url, r, onText, onOpen);
        } finally {
            limit.clear();
        }
    }

    // The pieces of a streamed answer, each within the silence a stream may
    // keep.
    async function readPieces(url, r, onText, onOpen) {
        const limit = r.limit;
        if (onOpen) onOpen();
        const reader = r.body.getReader();
        const decoder = new TextDecoder("iso-8859-1");
        for (;;) {
            let timer = null;
            const quiet = new Promise((_, reject) => {
                timer = setTimeout(() => reject(noAnswer(url)), STREAM_SILENCE_MS);
            });
            let piece;
            try {
                piece = await Promise.race([reader.read(), quiet]);
            } catch (e) {
                if (e.noAnswer) limit.stop();
                throw e;
            } finally {
                clearTimeout(timer);
            }
            if (piece.done) return;
            onText(decoder.decode(piece.value, {stream: true}));
        }
    }

    // A form body (application/x-www-form-urlencoded) from [name, value] pairs.
    function formBody(pairs) {
        return pairs.map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`).join("&");
    }

    function postOptions(pairs) {
        return {method: "POST", headers: {"Content-Type": "application/x-www-form-urlencoded"}, body: formBody(pairs)};
    }

    function post(url, pairs) { return getText(url, postOptions(pairs)); }

    function postJson(url, pairs) { return getJson(url, postOptions(pairs)); }

    // What the hub and its devices keep of a logical name: anything else
    // would be dropped or stored as other characters.
    const NAME_RULE = "letters A-Z and a-z, digits, '-' and '_'; at most 19";
    const NAME_MAX = 19;

    // null when text may be a logical name (empty clears it), else why not.
    function nameProblem(text) {
        const bad = [...new Set(Array.from(text).filter(c => !/[A-Za-z0-9_-]/.test(c)))];
        if (bad.length) {
            const shown = bad.map(c => c === " " ? "a space" : `"${c}"`).join(", ");
            return `${shown} cannot be part of a name: use only ${NAME_RULE}.`;
        }
        if (text.length > NAME_MAX) return `the name has ${text.length} characters: at most ${NAME_MAX} are kept.`;
        return null;
    }

    function formatSize(n) {
        if (n < 1024) return `${n} B`;
        return `${(n / 1024).toFixed(1)} KB`;
    }

    return {el, frame, showError, signIn, answerMs, body, clearError, status, statusLines, request, upload, getText, getJson, parseJson, stream, post, postJson, postOptions,
            formBody, refusal, showName, setTitle, learnGuards, guardsKnown, changeNeeds, nameProblem, NAME_RULE, NAME_MAX,
            formatSize};
})();
