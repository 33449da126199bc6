// Following the hub's notification stream (not.zqb), shared by the device
// list and the device page, and by the tabs of one browser: the stream is
// read line by line; when it ends or falls silent the page shows an error
// and opens it again.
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

    // One stream per browser: the hub holds few slots for streams, so the
    // tabs of its pages share one. One tab (the reader) reads not.zqb and
    // passes its lines on over a BroadcastChannel, the others follow the
    // channel. Every piece the hub sends (a keep-alive at least every ~4 s)
    // is passed on, so a silent channel means the reader is gone; a reader
    // whose tab closes says so. Two tabs that claim the stream at once
    // settle it by their random ids. Without BroadcastChannel every tab
    // reads its own stream.
    const CLAIM_MS = 300;
    const share = typeof BroadcastChannel === "function" ? new BroadcastChannel("nodeharbor-notifications") : null;
    const me = Math.random();
    let reader = null;        // {abort, yielded} while this tab reads for all
    let heardAt = 0;          // when another tab last passed lines on (ms)
    const hearers = new Set(); // this tab's listeners to the channel

    if (share) {
        share.onmessage = ev => {
            const m = ev.data || {};
            if (m.kind === "who" && reader) share.postMessage({kind: "lines", id: me, lines: []});
            if (m.kind === "lines") {
                heardAt = Date.now();
                // Two readers: the one with the higher id gives way.
                if (reader && m.id < me) {
                    reader.yielded = true;
                    reader.abort.abort();
                }
            }
            if (m.kind === "ended") heardAt = 0;
            for (const h of hearers) h(m);
        };
        window.addEventListener("pagehide", () => {
            if (reader) share.postMessage({kind: "ended", id: me, gone: true});
        });
    }

    // Whether this tab is to read the stream for all: no other tab passes
    // lines on, and no tab with a lower id claims it at the same time.
    function mayRead() {
        if (Date.now() - heardAt < STREAM_SILENCE_MS) return Promise.resolve(false);
        return new Promise(resolve => {
            let may = true;
            const hear = m => {
                if (m.kind === "lines" || (m.kind === "claim" && m.id < me)) may = false;
            };
            hearers.add(hear);
            share.postMessage({kind: "who"});
            share.postMessage({kind: "claim", id: me});
            setTimeout(() => {
                hearers.delete(hear);
                resolve(may);
            }, CLAIM_MS);
        });
    }

    // Follows the lines another tab passes on, until that tab's stream ends
    // or the channel falls silent.
    function followChannel(onLine, onLive) {
        return new Promise(resolve => {
            let watchdog = null;
            const done = handover => {
                clearTimeout(watchdog);
                hearers.delete(hear);
                resolve({handover});
            };
            const arm = () => {
                clearTimeout(watchdog);
                watchdog = setTimeout(() => done(false), STREAM_SILENCE_MS);
            };
            const hear = m => {
                // The reader's tab closed: another takes the stream over at once.
                if (m.kind === "ended") return done(!!m.gone);
                if (m.kind !== "lines") return;
                arm();
                m.lines.forEach(onLine);
                onLive(true);
            };
            hearers.add(hear);
            arm();
        });
    }

    // Reads not.zqb until it ends or falls silent, passing its lines on to
    // the other tabs; resolves then. A reader that gives way to another
    // follows the channel instead.
    async function readStream(onLine, onLive) {
        const abort = new AbortController();
        reader = {abort, yielded: false};
        const mine = reader;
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
                const lines = [];
                let nl;
                while ((nl = rest.indexOf("\n")) >= 0) {
                    const line = rest.slice(0, nl);
                    rest = rest.slice(nl + 1);
                    if (line !== "" && !line.startsWith("QN01@")) lines.push(line);
                }
                if (share) share.postMessage({kind: "lines", id: me, lines});
                lines.forEach(onLine);
                onLive(true);
            }, {signal: abort.signal});
        } catch (e) {
            if (!mine.yielded) throw e;
        } finally {
            clearTimeout(watchdog);
            reader = null;
            if (share && !mine.yielded) share.postMessage({kind: "ended", id: me});
        }
        if (mine.yielded) return followChannel(onLine, onLive);
    }

    // Follows the notifications until their stream ends or falls silent.
    async function follow(onLine, onLive) {
        if (share && !await mayRead()) return followChannel(onLine, onLive);
        return readStream(onLine, onLive);
    }

    // Whether this tab reads the stream itself (for the pages' tests).
    function reads() { return !!reader; }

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
                const how = await follow(view.onLine, onLive);
                if (how && how.handover) continue;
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

    return {run, deviceIndexOf, longLine, debounced, outOfReach, DOWN, reads};
})();
