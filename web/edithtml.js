// The /api HTML form's page script: a page opened after an edit returns
// to where the reader was (the scr query item), and refresh reloads the
// node without the query that set a value.
"use strict";

function queryValue(name) {
    return new URLSearchParams(location.search).get(name);
}

function rescroll() {
    const y = Number(queryValue("scr"));
    if (y > 0) window.scrollTo(0, y);
}

function reload() {
    location.href = location.pathname;
}
