// HTTP digest authentication (qop "auth", MD5) done by the page itself, for
// the one request that must carry a password the browser does not know yet:
// the save that follows a password change. Everything else leaves the
// credentials to the browser.
"use strict";

const Digest = (() => {
    const S = [7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21];
    const K = Array.from({length: 64}, (_, i) => Math.floor(Math.abs(Math.sin(i + 1)) * 2 ** 32) >>> 0);

    // MD5 of a text's UTF-8 bytes (the bytes a form body carries), as 32
    // lower-case hexadecimal digits.
    function md5(text) {
        const bytes = new TextEncoder().encode(text);
        const blocks = ((bytes.length + 8) >>> 6) + 1;
        const words = new Uint32Array(blocks * 16);
        for (let i = 0; i < bytes.length; i++) words[i >>> 2] |= bytes[i] << ((i % 4) * 8);
        words[bytes.length >>> 2] |= 0x80 << ((bytes.length % 4) * 8);
        // The length in bits, low word then high word.
        words[blocks * 16 - 2] = (bytes.length * 8) >>> 0;
        words[blocks * 16 - 1] = Math.floor(bytes.length / 0x20000000);
        let a0 = 0x67452301, b0 = 0xefcdab89, c0 = 0x98badcfe, d0 = 0x10325476;
        for (let blk = 0; blk < words.length; blk += 16) {
            let a = a0, b = b0, c = c0, d = d0;
            for (let i = 0; i < 64; i++) {
                let f, g;
                if (i < 16) {
                    f = (b & c) | (~b & d);
                    g = i;
                } else if (i < 32) {
                    f = (d & b) | (~d & c);
                    g = (5 * i + 1) % 16;
                } else if (i < 48) {
                    f = b ^ c ^ d;
                    g = (3 * i + 5) % 16;
                } else {
                    f = c ^ (b | ~d);
                    g = (7 * i) % 16;
                }
                const sum = (a + f + K[i] + words[blk + g]) >>> 0;
                const s = S[(i >>> 4) * 4 + (i % 4)];
                a = d;
                d = c;
                c = b;
                b = (b + ((sum << s) | (sum >>> (32 - s)))) >>> 0;
            }
            a0 = (a0 + a) >>> 0;
            b0 = (b0 + b) >>> 0;
            c0 = (c0 + c) >>> 0;
            d0 = (d0 + d) >>> 0;
        }
        let hex = "";
        for (const w of [a0, b0, c0, d0])
            for (let i = 0; i < 4; i++) hex += ((w >>> (i * 8)) & 0xff).toString(16).padStart(2, "0");
        return hex;
    }

    // The parameters of a "WWW-Authenticate: Digest ..." value.
    function challenge(header) {
        const m = /^\s*Digest\s+(.*)$/is.exec(header || "");
        if (!m) return null;
        const out = {};
        const rx = /([A-Za-z]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^,\s]*))/g;
        for (let p; (p = rx.exec(m[1]));) out[p[1].toLowerCase()] = p[2] !== undefined ? p[2].replace(/\\(.)/g, "$1") : p[3];
        return out.nonce ? out : null;
    }

    function cnonce() {
        const b = new Uint8Array(8);
        crypto.getRandomValues(b);
        return Array.from(b, x => x.toString(16).padStart(2, "0")).join("");
    }

    // The Authorization value for method and target (path and query as
    // they go on the request line) with the account's password.
    function authorization(ch, method, target, user, password) {
        const ha1 = md5(`${user}:${ch.realm}:${password}`);
        const ha2 = md5(`${method}:${target}`);
        const nc = "00000001";
        const cn = cnonce();
        const response = md5(`${ha1}:${ch.nonce}:${nc}:${cn}:auth:${ha2}`);
        const q = s => `"${String(s).replace(/["\\]/g, "\\$&")}"`;
        let v = `Digest username=${q(user)}, realm=${q(ch.realm)}, nonce=${q(ch.nonce)}, uri=${q(target)}, ` +
                `qop=auth, nc=${nc}, cnonce=${q(cn)}, response=${q(response)}`;
        if (ch.opaque !== undefined) v += `, opaque=${q(ch.opaque)}`;
        return v;
    }

    // fetch() answered with user and password: the browser's own
    // credentials are left out (so it neither sends stale ones nor opens
    // its password prompt), the hub's challenge is read from a first
    // attempt and answered. Throws when the hub does not answer; the
    // Response (of the second attempt when there was one) otherwise.
    async function request(url, options, user, password) {
        const target = new URL(url, location.origin);
        const path = target.pathname + target.search;
        // Bounded as the page's other requests are: a hub that hangs is
        // said to be out of reach, not waited for.
        const base = Object.assign({cache: "no-store", signal: AbortSignal.timeout(Hub.answerMs(url))}, options || {},
                                   {credentials: "omit"});
        const send = headers => fetch(target, Object.assign({}, base, {headers: Object.assign({}, base.headers, headers)}));
        let r;
        try {
            r = await send({});
            if (r.status !== 401) return r;
            const ch = challenge(r.headers.get("WWW-Authenticate"));
            if (!ch) return r;
            r = await send({Authorization: authorization(ch, (base.method || "GET").toUpperCase(), path, user, password)});
        } catch (e) {
            throw new Error(`The hub does not answer (${url})`);
        }
        return r;
    }

    return {md5, challenge, request};
})();
