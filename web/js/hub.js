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
            nav.append(el("a", {href, class: href === active ? "active" : null}, label));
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
        if (!r.ok) throw new Error(`${url}: ${r.status} ${r.statusText}`);
        return r;
    }

    async function getText(url, options) { return (await request(url, options)).text(); }

    async function getJson(url, options) {
        const text = await getText(url, options);
        try {
            return JSON.parse(text);
        } catch (e) {
            throw new Error(`${url}: the answer is not JSON`);
        }
    }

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

    function post(url, pairs) {
        return getText(url, {
            method: "POST",
            headers: {"Content-Type": "application/x-www-form-urlencoded"},
            body: formBody(pairs),
        });
    }

    function formatSize(n) {
        if (n < 1024) return `${n} B`;
        return `${(n / 1024).toFixed(1)} KB`;
    }

    return {el, frame, showError, clearError, request, getText, getJson, stream, post, formBody, formatSize};
})();
