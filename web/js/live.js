// Following the hub's notification stream (not.zqb), shared by the device
// list and the device page: the stream is read line by line; when it ends
// or falls silent the page shows an error and opens it again.
"use strict";

const Live = (() => {
    const STREAM_SILENCE_MS = 15000; // the hub sends a keep-alive line every ~4 s
    const RETRY_MS = 3000;

    // Device and function characters of the short lines.
    function deviceIndexOf(dc, fc) {
        const high = fc.charCodeAt(0) >= 0x70;
        return {device: (dc.charCodeAt(0) - 65) + (high ? 128 : 0), func: fc.charCodeAt(0) - 48 - (high ? 0x40 : 0)};
    }

    // A long line "QN01<type><serial>,<fields>": {type, serial, fields}, or
    // null for other lines.
    function longLine(line) {
        if (!line.startsWith("QN01") || line.length < 6 || line[4] === "@") return null;
        const comma = line.indexOf(",", 5);
        if (comma < 0) return null;
        return {type: Number(line[4]), serial: line.slice(5, comma), fields: line.slice(comma + 1).split(",")};
    }

    // Follows not.zqb until it ends or falls silent; resolves then.
    async function follow(onLine, onLive) {
        const abort = new AbortController();
        let watchdog = null;
        const arm = () => {
            clearTimeout(watchdog);
            watchdog = setTimeout(() => abort.abort(), STREAM_SILENCE_MS);
        };
        let rest = "";
        arm();
        try {
            await Hub.stream("/not.zqb", text => {
                arm();
                rest += text;
                let nl;
                while ((nl = rest.indexOf("\n")) >= 0) {
                    const line = rest.slice(0, nl);
                    rest = rest.slice(nl + 1);
                    if (line !== "" && !line.startsWith("QN01@")) onLine(line);
                }
                onLive(true);
            }, {signal: abort.signal});
        } finally {
            clearTimeout(watchdog);
        }
    }

    const DOWN = "The hub does not answer: check that it still runs and that this computer reaches it. " +
                 "This page carries on by itself when the hub answers again.";

    // Whether a failure means the hub is out of reach (rather than a
    // refusal or a broken answer): no connection, a stream cut off or fallen
    // silent.
    function outOfReach(e) {
        return !!e && (e.noAnswer || e.name === "AbortError" || e.name === "TypeError");
    }

    // run({load, onLine, onLive, onReach}): load() reads what the page
    // shows, then the stream's lines go to onLine; onLive(true/false) tells
    // whether the values shown follow the hub, onReach(true/false) whether
    // the hub answers at all.
    async function run(view) {
        const onLive = view.onLive || (() => {});
        const onReach = view.onReach || (() => {});
        for (;;) {
            try {
                await view.load();
                onReach(true);
                Hub.clearError();
                await follow(view.onLine, onLive);
                Hub.showError("The hub ended its notification stream; reconnecting...");
            } catch (e) {
                if (outOfReach(e)) {
                    onReach(false);
                    Hub.showError(DOWN);
                } else {
                    Hub.showError(e.status ? `The hub's data could not be read: ${Hub.refusal(e, "the data")}` : e.message);
                }
            }
            onLive(false);
            await new Promise(r => setTimeout(r, RETRY_MS));
        }
    }

    // A function that runs fn once, a moment after its last call.
    function debounced(fn, ms) {
        let timer = null;
        return () => {
            if (timer) return;
            timer = setTimeout(() => {
                timer = null;
                fn();
            }, ms);
        };
    }

    return {run, deviceIndexOf, longLine, debounced, outOfReach, DOWN};
})();
