// Shared by the hub's pages: the page frame (navigation and the error
// banner), DOM building that never parses device-supplied text as HTML,
// and requests that turn every failure into a shown error.
"use strict";

const Hub = (() => {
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

    // The frame of every page: header with navigation, error banner.
    function frame(active) {
        const nav = el("nav", {});
        for (const [href, label] of PAGES)
            nav.append(el("a", {href, class: href === active ? "active" : null,
                                target: NEW_TAB.has(href) ? "_blank" : null, rel: NEW_TAB.has(href) ? "noopener" : null,
                                title: NEW_TAB.has(href) ? "opens in a new tab" : null}, label));
        const header = el("header", {}, el("span", {class: "brand", id: "brand"}, "Nodeharbor"), nav);
        document.body.prepend(header, el("div", {id: "banner", class: "banner", role: "alert"}));
        getJson("/api/module.json").then(m => {
            document.getElementById("brand").textContent = m.logicalName || m.serialNumber;
            document.title = `${document.title} - ${m.logicalName || m.serialNumber}`;
        }).catch(() => {});
    }

    async function request(url, options) {
        let r;
        try {
            // From the origin: a page opened as http://user:password@hub/
            // has a base URL that fetch() refuses to use.
            const target = new URL(url, location.origin + location.pathname + location.search);
            r = await fetch(target, Object.assign({cache: "no-store"}, options || {}));
        } catch (e) {
            throw new Error(`The hub does not answer (${url})`);
        }
        if (!r.ok) throw httpError(url, r.status, r.statusText);
        return r;
    }

    // An answer other than 2xx; the status stays readable for pages that
    // say in words what it means to them (404: no such device).
    function httpError(url, status, statusText) {
        const e = new Error(`${url}: ${status} ${statusText}`);
        e.status = status;
        return e;
    }

    // A multipart POST whose sending is reported as it goes (fetch() tells
    // nothing until the answer): onProgress(sent, total) while the body
    // goes out; resolves with the answer's text.
    function upload(url, data, onProgress) {
        return new Promise((resolve, reject) => {
            const x = new XMLHttpRequest();
            x.open("POST", new URL(url, location.origin));
            x.upload.onprogress = ev => { if (onProgress && ev.lengthComputable) onProgress(ev.loaded, ev.total); };
            x.onload = () => x.status >= 200 && x.status < 300 ? resolve(x.responseText)
                                                             : reject(httpError(url, x.status, x.statusText));
            x.onerror = () => reject(new Error(`The hub does not answer (${url})`));
            x.send(data);
        });
    }

    // The status text beside a control: ok true (done), false (failed) or
    // undefined (under way).
    function status(id, text, ok) {
        const s = typeof id === "string" ? document.getElementById(id) : id;
        s.textContent = text;
        s.className = `status ${ok === undefined ? "busy" : ok ? "ok" : "err"}`;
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
        return decoder.decode(await r.arrayBuffer());
    }

    function parseJson(url, text) {
        try {
            return JSON.parse(text);
        } catch (e) {
            throw new Error(`${url}: the answer is not JSON`);
        }
    }

    async function getJson(url, options) { return parseJson(url, await getText(url, options)); }

    // Reads a streamed answer, calling onText with each piece of text.
    async function stream(url, onText, options) {
        const r = await request(url, options);
        const reader = r.body.getReader();
        const decoder = new TextDecoder("iso-8859-1");
        for (;;) {
            const {value, done} = await reader.read();
            if (done) return;
            onText(decoder.decode(value, {stream: true}));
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

    function formatSize(n) {
        if (n < 1024) return `${n} B`;
        return `${(n / 1024).toFixed(1)} KB`;
    }

    return {el, frame, showError, clearError, status, request, upload, getText, getJson, parseJson, stream, post, postJson, postOptions,
            formBody,
            formatSize};
})();
