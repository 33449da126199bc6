// Editing one attribute of the /api HTML form: the value becomes an input
// field; Enter (or OK) sends name=value through the page's form, with ctx
// naming the function when the page shows a folder and scr keeping the
// scroll position; Escape (or Cancel) puts the value back.
"use strict";

// The form's head is fixed bytes without a viewport or a title: a phone
// would lay it out 980 px wide, and a tab would show its address. This
// script is always the hub's own (an absolute path, also under a device's
// relayed form), and it runs in the head, before the body is laid out.
(() => {
    const meta = document.createElement("meta");
    meta.name = "viewport";
    meta.content = "width=device-width, initial-scale=1";
    document.head.append(meta);
    // /api/module -> "API: module"; /bySerial/S/api/relay1 -> "API of S: relay1".
    const m = /^(?:\/by(?:Serial|Name)\/([^/]+))?\/api(?:\/(.*))?$/.exec(location.pathname);
    if (!m) return;
    const node = m[2] ? decodeURIComponent(m[2]) : "";
    const whose = m[1] ? ` of ${decodeURIComponent(m[1])}` : "";
    document.title = `API${whose}${node ? `: ${node}` : ""}`;
    document.documentElement.lang = "en";
    document.addEventListener("DOMContentLoaded", () => {
        // The hub writes the charset right after the page's fixed first
        // bytes, which the parser has already put in the body: it belongs
        // in the head, where the page's other settings are.
        const charset = document.querySelector("body meta[charset]");
        if (charset) document.head.prepend(charset);
        outline(document.title);
    });
    // The hub's name after it, as on the hub's other pages.
    // Bounded: a hub that hangs leaves the title as it is.
    fetch("/api/module.json", {cache: "no-store", signal: AbortSignal.timeout(15000)}).then(r => r.ok ? r.json() : null).then(h => {
        if (h) document.title += ` - ${h.logicalName || h.serialNumber}`;
    }).catch(() => {});
})();

// The form's markup as the hub writes it nests its parts in a way that a
// screen reader cannot follow: a heading and other lists inside a list of
// names and values, an edit link beside a value, no main part and no
// title on the page. Once it is read, each list gets its heading before it
// at the level of its depth, a list that holds lists (a folder) becomes a
// plain group, and each edit link its own value slot named after what it
// edits. The lists and their rows keep their names and classes.
function outline(title) {
    const form = document.forms[0];
    if (!form) return;
    const main = document.createElement("main");
    const h1 = document.createElement("h1");
    h1.textContent = title;
    form.before(main);
    main.append(h1, form);
    for (const dl of form.querySelectorAll("dl")) {
        const depth = ancestors(dl);
        const old = dl.querySelector(":scope > h4");
        if (old) {
            const head = document.createElement(`h${Math.min(depth + 2, 6)}`);
            head.className = "node";
            head.append(...old.childNodes);
            old.remove();
            dl.before(head);
        }
        if (dl.querySelector(":scope > dl")) dl.setAttribute("role", "group");
        const fn = dl.getAttribute("name");
        for (const link of dl.querySelectorAll(":scope > div[name] > a")) {
            const slot = document.createElement("dd");
            slot.className = "act";
            link.setAttribute("aria-label", `edit ${link.parentNode.getAttribute("name")} of ${fn}`);
            link.before(slot);
            slot.append(link);
        }
    }
    for (const a of form.querySelectorAll("a[href^='javascript:reload']")) {
        const head = a.closest("h2, h3, h4, h5, h6");
        if (head) a.setAttribute("aria-label", `refresh ${head.textContent.replace(/ ?refresh$/, "")}`);
    }
}

// How many lists hold this one.
function ancestors(dl) {
    let n = 0;
    for (let p = dl.parentElement.closest("dl"); p; p = p.parentElement.closest("dl")) n++;
    return n;
}

function edit(link, typeCode) {
    const row = link.closest("div[name]");
    const name = row.getAttribute("name");
    const dd = row.querySelector("dd:not(.act)");
    if (!dd || row.querySelector("input.edit")) return false;
    const shown = dd.textContent;
    const input = document.createElement("input");
    input.className = "edit";
    input.type = /password|credentials/i.test(name) ? "password" : "text";
    input.value = shown === "*****" ? "" : shown.replace(/ \[[^\]]*\]$/, "").replace(/%$/, "");
    input.dataset.type = String(typeCode);
    const ok = document.createElement("a");
    ok.href = "javascript:";
    ok.textContent = "OK";
    const cancel = document.createElement("a");
    cancel.href = "javascript:";
    cancel.textContent = "cancel";

    function send() {
        const form = document.forms[0];
        const fn = row.closest("dl.interface");
        const action = form.getAttribute("action");
        form.elements.scr.value = String(Math.round(window.scrollY));
        form.elements.ctx.value = fn && fn.getAttribute("name") !== action ? fn.getAttribute("name") : "";
        if (!form.elements.ctx.value) form.elements.ctx.disabled = true;
        const field = document.createElement("input");
        field.type = "hidden";
        field.name = name;
        field.value = input.value;
        form.append(field);
        form.submit();
    }

    function restore() {
        dd.textContent = shown;
        ok.remove();
        cancel.remove();
        link.style.display = "";
    }

    input.addEventListener("keydown", ev => {
        if (ev.key === "Enter") {
            ev.preventDefault();
            send();
        } else if (ev.key === "Escape") {
            restore();
        }
    });
    ok.addEventListener("click", send);
    cancel.addEventListener("click", restore);
    dd.textContent = "";
    dd.append(input);
    link.style.display = "none";
    link.parentNode.append(ok, document.createTextNode(" "), cancel);
    input.focus();
    return false;
}
