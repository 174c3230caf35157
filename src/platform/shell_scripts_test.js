// Runs the shell's page-side scripts in fresh JavaScript realms with a fake window and fetch,
// and checks what they define, what they send and what a page can reach afterwards.
// Usage: node shell_scripts_test.js input.json
//   input.json: {"marker", "pieceBytes", "bridge", "bridgeAgain", "facility"}
"use strict";
const vm = require("vm");
const fs = require("fs");
const assert = require("assert/strict");
const runCases = require("../../tests/run_cases.js");

const input = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const { marker, pieceBytes } = input;
const channel = "mirtel-ipc://localhost/";

// A frame: a realm whose global is the window, a fetch that records every request and answers
// with respond(request), and the listeners the scripts add.
function frame(respond) {
  const f = { sent: [], listeners: [], base: null };
  const sandbox = {
    Blob, Response, Headers, TextEncoder, URL,
    crypto: require("crypto").webcrypto,
    fetch(url, init) {
      const body = typeof init.body === "string" ? init.body : Buffer.from(init.body);
      const request = { url, headers: Object.assign({}, init.headers), body, init };
      f.sent.push(request);
      return Promise.resolve(respond ? respond(request) : json(200, null));
    },
    addEventListener(type, listener) { f.listeners.push({ type, listener }); },
    document: { querySelector: (selector) => (selector === "base" ? f.base : null) },
  };
  f.context = vm.createContext(sandbox);
  vm.runInContext("var window = globalThis;", f.context);
  f.run = (code) => vm.runInContext(code, f.context);
  return f;
}

function json(status, value) {
  return new Response(JSON.stringify(value), { status, headers: { "content-type": "application/json" } });
}

function bridged(respond) {
  const f = frame(respond);
  f.run(input.bridge);
  f.ipc = f.run("window.__mirtelIpc");
  return f;
}

// Whether value, or anything reachable from it through own properties, holds the marker.
function holdsMarker(value, seen = new Set()) {
  if (typeof value === "string") return value.includes(marker);
  if (typeof value === "function") return String(value).includes(marker);
  if (value === null || typeof value !== "object" || seen.has(value)) return false;
  seen.add(value);
  for (const key of Reflect.ownKeys(value)) {
    if (typeof key === "string" && key.includes(marker)) return true;
    const d = Object.getOwnPropertyDescriptor(value, key);
    if ("value" in d && holdsMarker(d.value, seen)) return true;
  }
  return false;
}

const tests = {
  "the bridge is defined once, frozen and fixed"() {
    const f = bridged();
    f.run(input.bridgeAgain);
    const d = f.run("Object.getOwnPropertyDescriptor(window, '__mirtelIpc')");
    assert.deepStrictEqual([d.writable, d.enumerable, d.configurable], [false, false, false]);
    assert.ok(Object.isFrozen(d.value));
    assert.deepStrictEqual(Object.keys(d.value).sort(), ["invoke", "invokeJson"]);
    assert.equal(d.value, f.ipc, "a second run replaced the bridge");
  },

  async "a call carries the marker, the JSON arguments and the caller's own headers"() {
    const f = bridged(() => json(200, { answer: 42 }));
    f.run(input.bridgeAgain);
    const headers = { "X-Extra": "v", "X-Mirtel-Ipc": "forged", "x-mirtel-body": "raw" };
    const value = await f.ipc.invoke("plugin:x|y", { a: [1, "б"] }, { headers });
    assert.deepStrictEqual(JSON.parse(JSON.stringify(value)), { answer: 42 });
    assert.equal(f.sent.length, 1);
    const [request] = f.sent;
    assert.equal(request.url, channel + "plugin%3Ax%7Cy");
    assert.deepStrictEqual(request.headers, { "X-Extra": "v", "x-mirtel-ipc": marker, "x-mirtel-body": "json" });
    assert.equal(request.body, '{"a":[1,"б"]}');
    assert.deepStrictEqual([request.init.method, request.init.cache, request.init.credentials],
                           ["POST", "no-store", "omit"]);
  },

  async "arguments: as JSON text, absent, or bytes of each kind"() {
    const f = bridged(() => json(200, null));
    const cases = [
      ["invokeJson", "'{\"k\":1}'", "json", '{"k":1}'],
      ["invoke", "undefined", "json", "{}"],
      ["invoke", "() => 1", "json", "null"],
      ["invoke", "new Uint8Array([1, 2, 3]).subarray(1)", "raw", Buffer.from([2, 3])],
      ["invoke", "new Uint8Array([4, 5]).buffer", "raw", Buffer.from([4, 5])],
      ["invoke", "new Blob([new Uint8Array([6])])", "raw", Buffer.from([6])],
    ];
    for (const [method, args, kind, body] of cases) {
      f.sent.length = 0;
      await f.run(`window.__mirtelIpc.${method}('c', ${args})`);
      assert.equal(f.sent.length, 1, args);
      assert.equal(f.sent[0].headers["x-mirtel-body"], kind, args);
      assert.deepStrictEqual(f.sent[0].body, body, args);
    }
    await assert.rejects(f.ipc.invokeJson("c", { k: 1 }), /JSON text expected/);
  },

  async "replies: JSON resolves, bytes resolve as a buffer, a failure rejects with its value"() {
    const replies = [
      [json(200, [1]), (v) => assert.deepStrictEqual(JSON.parse(JSON.stringify(v)), [1])],
      [new Response(new Uint8Array([7, 8]), { headers: { "content-type": "application/octet-stream" } }),
       (v) => assert.deepStrictEqual(Buffer.from(v), Buffer.from([7, 8]))],
    ];
    for (const [response, check] of replies) {
      check(await bridged(() => response).ipc.invoke("c", {}));
    }
    await assert.rejects(bridged(() => json(403, "запрещено")).ipc.invoke("c", {}),
                         (e) => e === "запрещено");
  },

  async "a body over one piece goes as numbered pieces of one call"() {
    const f = bridged(() => json(200, "done"));
    const size = 2 * pieceBytes + 5;
    const bytes = new Uint8Array(size).map((_, i) => i % 251);
    assert.equal(await f.ipc.invoke("c", bytes), "done");
    assert.deepStrictEqual(f.sent.map((r) => r.headers["x-mirtel-piece"]), ["0", "1", "2"]);
    const calls = new Set(f.sent.map((r) => r.headers["x-mirtel-call"]));
    assert.equal(calls.size, 1);
    assert.match([...calls][0], /^[0-9a-f]{32}$/);
    for (const r of f.sent) assert.equal(r.headers["x-mirtel-size"], String(size));
    assert.deepStrictEqual(Buffer.concat(f.sent.map((r) => r.body)), Buffer.from(bytes));

    // Long JSON text is sent as the bytes of its UTF-8 form.
    f.sent.length = 0;
    const text = JSON.stringify("я".repeat(pieceBytes));
    await f.ipc.invokeJson("c", text);
    assert.equal(f.sent.length, 3);
    assert.equal(Buffer.concat(f.sent.map((r) => r.body)).toString("utf8"), text);
  },

  async "the marker stays out of every reach of the page"() {
    const f = bridged(() => json(200, null));
    // The page replaces built-ins and adds accessors to Object.prototype after the bridge ran;
    // everything they are handed is recorded.
    f.run(`
      var seen = [];
      var realApply = Reflect.apply;
      var keep = function () {
        var given = [];
        for (var i = 0; i < arguments.length; i++) given[i] = arguments[i];
        seen[seen.length] = given;
      };
      ['x-mirtel-ipc', 'x-mirtel-body', 'headers', 'body', 'method'].forEach(function (name) {
        Object.defineProperty(Object.prototype, name, {
          configurable: true,
          get: function () { keep(this, name); return undefined; },
          set: function (v) { keep(this, name, v); },
        });
      });
      var wrap = function (object, name) {
        var original = object[name];
        object[name] = function () { keep(this, arguments); return realApply(original, this, arguments); };
      };
      wrap(window, 'fetch');
      wrap(Reflect, 'apply');
      wrap(JSON, 'stringify');
      wrap(Promise.prototype, 'then');
      wrap(Function.prototype, 'call');
      wrap(Function.prototype, 'apply');
      wrap(String.prototype, 'toLowerCase');
      wrap(window, 'encodeURIComponent');
      wrap(Object, 'keys');
    `);
    const args = f.run("({ toJSON: function () { keep(this, 'toJSON'); return { a: 1 }; } })");
    // Sloppy page code called by the bridge: its caller must not be a bridge function.
    f.run("var callers = [];");
    const opts = f.run(`({ headers: Object.defineProperty({}, 'h', { enumerable: true, get: function getter() {
      try { callers.push(getter.caller); } catch (e) { callers.push('refused'); }
      return 'v';
    } }) })`);
    await f.ipc.invoke("c", args, opts);
    assert.deepStrictEqual(Array.from(f.run("callers"), (c) => typeof c === "function"), [false],
                           "page code reached the bridge function that called it");
    await f.ipc.invoke("c", new Uint8Array(pieceBytes + 1));
    await f.ipc.invokeJson("c", "{}");
    assert.equal(f.sent.length, 4);
    for (const r of f.sent) assert.equal(r.headers["x-mirtel-ipc"], marker);
    assert.ok(!holdsMarker(f.run("seen")), "a replaced built-in or accessor saw the marker");
    assert.ok(!holdsMarker(f.ipc), "a function of the bridge holds the marker in its source");
  },

  async "alert and confirm call the dialog facility"() {
    const f = bridged(() => json(403, "нет"));
    f.run(input.facility);
    f.run("window.alert(12)");
    f.run("window.alert()");
    await assert.rejects(f.run("window.confirm('Удалить?')"), (e) => e === "нет");
    assert.deepStrictEqual(f.sent.map((r) => [decodeURIComponent(r.url.slice(channel.length)), r.body]), [
      ["plugin:dialog|message", '{"message":"12"}'],
      ["plugin:dialog|message", '{"message":""}'],
      ["plugin:dialog|confirm", '{"message":"Удалить?"}'],
    ]);
  },

  "a click on a new-window link goes to the opener, any other click is left alone"() {
    const link = (href, target) => ({
      href,
      getAttribute: (name) => (name === "target" && target !== undefined ? target : null),
      closest() { return this; },
    });
    const base = (target) => ({ getAttribute: (name) => (name === "target" ? target : null) });
    const cases = [
      ["_blank link", link("https://a.example/x", "_blank"), {}, null, true],
      ["mailto", link("mailto:a@example.com", "_blank"), {}, null, true],
      ["ctrl-click", link("https://a.example/", undefined), { ctrlKey: true }, null, true],
      ["shift-click", link("http://a.example/", ""), { shiftKey: true }, null, true],
      ["base target", link("https://a.example/", undefined), {}, base("_blank"), true],
      ["own target over base", link("https://a.example/", "_self"), {}, base("_blank"), false],
      ["plain link", link("https://a.example/", undefined), {}, null, false],
      ["other scheme", link("javascript:alert(1)", "_blank"), {}, null, false],
      ["file link", link("file:///etc/passwd", "_blank"), {}, null, false],
      ["middle button", link("https://a.example/", "_blank"), { button: 1 }, null, false],
      ["meta", link("https://a.example/", "_blank"), { metaKey: true }, null, false],
      ["alt", link("https://a.example/", "_blank"), { altKey: true }, null, false],
      ["already handled", link("https://a.example/", "_blank"), { defaultPrevented: true }, null, false],
      ["empty href", link("", "_blank"), {}, null, false],
      ["no element", null, {}, null, false],
    ];
    for (const [name, target, modifiers, baseElement, opens] of cases) {
      const f = bridged();
      f.run(input.facility);
      f.base = baseElement;
      const clicks = f.listeners.filter((l) => l.type === "click");
      assert.equal(clicks.length, 1, name);
      let prevented = false;
      const event = Object.assign({ button: 0, target, preventDefault() { prevented = true; } }, modifiers);
      clicks[0].listener(event);
      assert.equal(prevented, opens, name);
      const expected = opens ? [["plugin:opener|open_url", JSON.stringify({ url: new URL(target.href).href })]] : [];
      assert.deepStrictEqual(f.sent.map((r) => [decodeURIComponent(r.url.slice(channel.length)), r.body]),
                             expected, name);
    }
  },

  "the facilities stay off without the bridge"() {
    const f = frame();
    f.run(input.facility);
    assert.equal(f.listeners.length, 0);
    assert.equal(f.run("typeof window.alert"), "undefined");
  },
};

runCases(tests);
