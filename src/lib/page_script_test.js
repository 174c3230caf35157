// Runs the filled page script in fresh JavaScript realms with a fake window, document and
// command bridge, and checks what it defines and what it sends.
// Usage: node page_script_test.js input.json
//   input.json: {"site", "key", "version", "scripts": {"main", "again", "noAgent"}}
"use strict";
const vm = require("vm");
const fs = require("fs");
const assert = require("assert/strict");
const runCases = require("../../tests/run_cases.js");
const { types } = require("util");

const input = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const { site, key, version, scripts } = input;
const route = "https://" + site + "/__open?u=";

// Copies a value out of the script's realm so that deepStrictEqual compares content only.
const plain = (value) => JSON.parse(JSON.stringify(value));

const NodeURL = URL;

// The engine's own classes that the script uses, made anew for every frame so that a test may
// replace their members. Like the engine's, their members refuse objects of another kind.
function engineClasses() {
  class URL {
    #url;
    constructor(address, base) { this.#url = new NodeURL(address, base); }
    get href() { return this.#url.href; }
    get protocol() { return this.#url.protocol; }
  }
  class Element {
    #tag; #attrs; #parent;
    constructor(tag, attrs, parent) { this.#tag = tag; this.#attrs = attrs; this.#parent = parent; }
    hasAttribute(name) { return Object.prototype.hasOwnProperty.call(this.#attrs, name); }
    // Understands selector lists of a[target=...] only.
    closest(selector) {
      const wanted = selector.split(",").map((part) => {
        const m = /^a\[target=([\w-]+)\]$/.exec(part.trim());
        if (!m) throw new Error("selector not understood by the fake: " + part);
        return m[1];
      });
      for (let node = this; node; node = node.#parent) {
        if (node.#tag === "a" && wanted.includes(node.#attrs.target)) return node;
      }
      return null;
    }
    static attrsOf(node) { return node.#attrs; }
  }
  class HTMLAnchorElement extends Element {
    get href() {
      const attrs = Element.attrsOf(this);
      return attrs.href === undefined ? "" : attrs.href;
    }
  }
  class Event {
    #target;
    constructor(target) {
      this.#target = target;
      this.defaultPrevented = false;
      this.stopped = false;
    }
    get target() { return this.#target; }
    preventDefault() { this.defaultPrevented = true; }
    stopPropagation() { this.stopped = true; }
    stopImmediatePropagation() { this.stopped = true; }
  }
  return { URL, Element, HTMLAnchorElement, Event };
}

// Like the shell's bridge, it turns header values into text and arguments into JSON text with
// the frame's own JSON.stringify as it was at the start (the page's toString and toJSON hooks run
// then), and passes a Uint8Array or ArrayBuffer on raw; a failure rejects the call's promise. It
// records [name, arguments as sent, {headers}]; a call without options records no third member.
function fakeBridge(sent, stringify) {
  const headersOf = (opts) => {
    const headers = {};
    const given = opts ? opts.headers : undefined;
    if (given && typeof given === "object") for (const name of Object.keys(given)) headers[name] = String(given[name]);
    return headers;
  };
  const isRaw = (value) => types.isUint8Array(value) || types.isArrayBuffer(value);
  const record = (cmd, body, opts) => {
    try {
      const call = [String(cmd), body()];
      if (opts !== undefined) call.push({ headers: headersOf(opts) });
      sent.push(call);
      return Promise.resolve("done");
    } catch (e) {
      return Promise.reject(e);
    }
  };
  return {
    invoke(cmd, args, opts) {
      if (isRaw(args)) return record(cmd, () => args, opts);
      return record(cmd, () => {
        const text = args === undefined ? "{}" : stringify(args);
        return JSON.parse(text === undefined ? "null" : text);
      }, opts);
    },
    invokeJson(cmd, text, opts) {
      return record(cmd, () => {
        if (typeof text !== "string") throw new TypeError("JSON text expected");
        return JSON.parse(text);
      }, opts);
    },
  };
}

function makeFrame({ top = true, href = "https://" + site + "/app/page?x=1", bridge = true } = {}) {
  const ctx = vm.createContext({});
  const win = vm.runInContext("this", ctx);
  const engine = engineClasses();
  const frame = { win, engine, sent: [], listeners: [], navigations: [] };
  win.window = win;
  win.top = top ? win : {};
  Object.assign(win, engine);
  win.location = {
    get href() { return href; },
    set href(value) { frame.navigations.push(value); },
  };
  win.document = {
    addEventListener(type, fn, options) {
      const capture = options === true || Boolean(options && options.capture);
      frame.listeners.push({ type, fn, capture });
    },
  };
  if (bridge) win.__mirtelIpc = fakeBridge(frame.sent, vm.runInContext("JSON.stringify", ctx));
  frame.run = (source) => vm.runInContext(source, ctx);
  return frame;
}

async function rejectsUnavailable(frame, promise) {
  await assert.rejects(promise, (err) => {
    assert.ok(err instanceof frame.win.Error, "an Error object");
    assert.equal(err.message, "unavailable");
    return true;
  });
}

// An element of the frame's engine: an anchor for "a", another element otherwise.
function element(frame, tag, attrs = {}, parent = null) {
  const { Element, HTMLAnchorElement } = frame.engine;
  return new (tag === "a" ? HTMLAnchorElement : Element)(tag, attrs, parent);
}

function click(frame, target) {
  const event = new frame.engine.Event(target);
  for (const l of frame.listeners) if (l.type === "click") l.fn(event);
  return event;
}

const tests = {
  async "defines the globals in the top-level document"() {
    const f = makeFrame();
    f.run(scripts.main);
    assert.equal(f.win.__mirtelApp, true);
    assert.equal(f.win.__mirtelAppV, version);
    assert.equal(f.win.__mirtelFolders, true);
    assert.equal(typeof f.win.__mirtelFolder, "function");
    assert.equal(typeof f.win.__mirtelAgent, "function");
  },

  async "leaves the agent function out when the switch is off"() {
    const f = makeFrame();
    f.run(scripts.noAgent);
    assert.equal(typeof f.win.__mirtelFolder, "function");
    assert.equal(f.win.__mirtelAgent, undefined);
  },

  async "a second run in the same document changes nothing"() {
    const f = makeFrame();
    f.run(scripts.main);
    const before = [f.win.__mirtelFolder, f.win.__mirtelAgent, f.win.open, f.listeners.length];
    f.run(scripts.again);
    assert.deepStrictEqual([f.win.__mirtelFolder, f.win.__mirtelAgent, f.win.open, f.listeners.length], before);
    assert.equal(f.win.__mirtelAppV, version);
    await f.win.__mirtelFolder("folder_check", { id: "a" });
    assert.equal(f.sent[0][1].key, key);
  },

  async "folder calls carry the key as argument and header, replacing the page's"() {
    const f = makeFrame();
    f.run(scripts.main);
    const args = { id: "f1", paths: ["a.txt", "b/c.txt"], key: "forged" };
    const headers = { "x-key": "forged", "x-extra": "1" };
    const opts = { headers };
    assert.equal(await f.win.__mirtelFolder("folder_read", args, opts), "done");
    const [cmd, sentArgs, sentOpts] = f.sent[0];
    assert.equal(cmd, "folder_read");
    assert.deepStrictEqual(plain(sentArgs), { id: "f1", paths: ["a.txt", "b/c.txt"], key });
    assert.equal(args.key, "forged", "the caller's arguments stay as they were");
    assert.deepStrictEqual(plain(sentOpts), { headers: { "x-extra": "1", "x-key": key } });
    // The key must not be readable from anything the caller holds.
    assert.notEqual(sentOpts, opts);
    assert.deepStrictEqual(opts, { headers });
    assert.deepStrictEqual(headers, { "x-key": "forged", "x-extra": "1" });
  },

  async "the page's own x-key is dropped in any letter case"() {
    const f = makeFrame();
    f.run(scripts.main);
    const headers = { "X-Key": "a", "x-KEY": "b", "X-KEY": "c", "x-key": "d", "x-keys": "e", "x-ke": "f", "x-id": "g" };
    await f.win.__mirtelFolder("folder_write", f.run("new Uint8Array(1)"), { headers });
    const sent = plain(f.sent[0][2].headers);
    assert.deepStrictEqual(sent, { "x-keys": "e", "x-ke": "f", "x-id": "g", "x-key": key });
  },

  async "missing arguments and options send only the key"() {
    const f = makeFrame();
    f.run(scripts.main);
    await f.win.__mirtelFolder("folder_walk");
    assert.deepStrictEqual(plain(f.sent[0][1]), { key });
    assert.deepStrictEqual(plain(f.sent[0][2]), { headers: { "x-key": key } });
    await f.win.__mirtelAgent("agent_stop");
    assert.deepStrictEqual(plain(f.sent[1]), ["agent_stop", { key }]);
    assert.equal(f.sent[1].length, 2, "agent calls pass no options");
  },

  async "agent calls carry the key as argument only"() {
    const f = makeFrame();
    f.run(scripts.main);
    await f.win.__mirtelAgent("agent_call", { id: "f1", req: { op: "x" }, key: "forged" });
    assert.equal(f.sent[0].length, 2);
    assert.deepStrictEqual(plain(f.sent[0][1]), { id: "f1", req: { op: "x" }, key });
  },

  async "only Uint8Array and ArrayBuffer bodies pass raw"() {
    const f = makeFrame();
    f.run(scripts.main);
    const bytes = f.run("new Uint8Array([1, 2, 3])");
    await f.win.__mirtelFolder("folder_write", bytes, { headers: { "x-id": "f1", "x-path": "a/b.txt" } });
    assert.equal(f.sent[0][1], bytes);
    assert.deepStrictEqual(plain(f.sent[0][2].headers), { "x-id": "f1", "x-path": "a/b.txt", "x-key": key });
    const buffer = f.run("new ArrayBuffer(4)");
    await f.win.__mirtelFolder("folder_write", buffer, {});
    assert.equal(f.sent[1][1], buffer);
    const copied = [
      ["new Uint16Array([7, 8])", { 0: 7, 1: 8, key }],
      ["new DataView(new ArrayBuffer(2))", { key }],
      ["Object.create({ inherited: 1 }, { own: { value: 2, enumerable: true }, hidden: { value: 3 } })", { own: 2, key }],
      ["'ab'", { 0: "a", 1: "b", key }],
    ];
    for (const [source, expected] of copied) {
      await f.win.__mirtelFolder("folder_write", f.run(source));
      assert.deepStrictEqual(plain(f.sent[f.sent.length - 1][1]), expected, source);
    }
  },

  async "built-ins the page replaces afterwards are never called and never see the key"() {
    const f = makeFrame();
    f.run(scripts.main);
    const realm = f.win;
    const { Error: RealmError, Uint8Array: RealmU8, ArrayBuffer: RealmAB } = realm;
    const bytes = new RealmU8([1, 2]);
    const buffer = new RealmAB(3);
    const calls = [];
    const spy = (label) => function () { calls.push(label); };
    const replace = (owner, name, label, asGetter) =>
      Object.defineProperty(owner, name, asGetter
        ? { get: spy(label), set: spy(label + " set"), configurable: true }
        : { value: spy(label), writable: true, configurable: true });
    const members = {
      Object: ["assign", "keys", "create", "getOwnPropertyDescriptor", "getPrototypeOf", "defineProperty", "entries"],
      Reflect: ["apply", "construct", "ownKeys"],
      "String.prototype": ["slice", "substring", "startsWith", "indexOf", "toLowerCase", "charCodeAt", "toString"],
      "Array.prototype": ["forEach", "indexOf", "includes", "push", "slice", "map", "join"],
      "Function.prototype": ["call", "apply", "bind"],
      Promise: ["reject", "resolve", "all"],
      JSON: ["stringify", "parse"],
    };
    for (const [path, names] of Object.entries(members)) {
      const owner = path.split(".").reduce((o, part) => o[part], realm);
      for (const name of names) replace(owner, name, path + "." + name);
    }
    replace(Object.getPrototypeOf(RealmU8.prototype), Symbol.toStringTag, "TypedArray toStringTag", true);
    replace(RealmAB.prototype, "byteLength", "ArrayBuffer byteLength", true);
    replace(RealmU8, Symbol.hasInstance, "Uint8Array hasInstance");
    replace(RealmAB, Symbol.hasInstance, "ArrayBuffer hasInstance");
    const { URL: FrameURL, Element, HTMLAnchorElement, Event } = f.engine;
    for (const name of ["href", "protocol"]) replace(FrameURL.prototype, name, "URL." + name, true);
    replace(Element.prototype, "closest", "closest");
    replace(Element.prototype, "hasAttribute", "hasAttribute");
    replace(HTMLAnchorElement.prototype, "href", "a.href", true);
    replace(Event.prototype, "target", "event.target", true);
    replace(Event.prototype, "preventDefault", "preventDefault");
    // Setters and getters of Object.prototype catch assignments to ordinary objects.
    for (const name of ["key", "x-key", "headers", "then"]) {
      replace(realm.Object.prototype, name, "Object.prototype." + name, true);
    }
    for (const name of ["String", "Promise", "Error", "URL", "Uint8Array", "ArrayBuffer", "encodeURIComponent",
      "Element", "HTMLAnchorElement", "Event"]) {
      replace(realm, name, name);
    }

    await f.win.__mirtelFolder("folder_read", { id: "f1", key: "forged" }, { headers: { "X-Key": "forged", "x-extra": "1" } });
    await f.win.__mirtelFolder("folder_write", bytes, { headers: { "x-id": "f1" } });
    await f.win.__mirtelFolder("folder_write", buffer, { headers: {} });
    await f.win.__mirtelAgent("agent_call", { id: "f1", req: { op: "x" } });
    const [read, write, writeBuffer, call] = f.sent;
    assert.deepStrictEqual(plain(read), ["folder_read", { id: "f1", key }, { headers: { "x-extra": "1", "x-key": key } }]);
    assert.equal(write[1], bytes);
    assert.deepStrictEqual(plain(write[2]), { headers: { "x-id": "f1", "x-key": key } });
    assert.equal(writeBuffer[1], buffer);
    assert.deepStrictEqual(plain(call), ["agent_call", { id: "f1", req: { op: "x" }, key }]);

    // Through the realm's own then: assert.rejects would read "then" of the reason itself.
    const reasonOf = (promise) => promise.then(() => ({ resolved: true }), (reason) => ({ reason }));
    const refused = await reasonOf(f.win.__mirtelFolder("agent_start", {}, { headers: {} }));
    assert.ok(refused.reason instanceof RealmError);
    assert.equal(refused.reason.message, "unavailable");
    f.win.__mirtelIpc = { invoke() { throw "thrown"; }, invokeJson() { throw "thrown"; } };
    assert.deepStrictEqual(await reasonOf(f.win.__mirtelAgent("agent_stop", {})), { reason: "thrown" });

    assert.equal(f.win.open("/x?y=1"), null);
    const event = click(f, element(f, "span", {}, element(f, "a", { target: "_blank", href: "mailto:a@b.example" })));
    assert.ok(event.defaultPrevented);
    assert.deepStrictEqual(f.navigations, [
      route + encodeURIComponent("https://" + site + "/x?y=1"),
      route + encodeURIComponent("mailto:a@b.example"),
    ]);
    assert.deepStrictEqual(calls, []);
  },

  async "page code that runs during a call never reaches the key"() {
    // Made in the frame's realm, as the page's own sloppy-mode code: it looks wherever page code
    // can look while it runs inside a call (its caller chain and their arguments, the page
    // functions' arguments and caller, its own this and arguments) for anything that holds the key.
    const makeHunter = (f) => f.run(`(function (key) {
      var found = [], ran = [], busy = false;
      function holds(value, depth) {
        if (value === key) return true;
        if (depth > 5 || value === null || (typeof value !== "object" && typeof value !== "function")) return false;
        var names;
        try { names = Reflect.ownKeys(value); } catch (e) { return false; }
        for (var i = 0; i < names.length; i++) {
          var d;
          try { d = Reflect.getOwnPropertyDescriptor(value, names[i]); } catch (e) { continue; }
          if (d && "value" in d && holds(d.value, depth + 1)) return true;
        }
        return false;
      }
      function hunt(label, self, args) {
        ran.push(label);
        // Looking into a proxy runs its traps, which hunt again.
        if (busy) return;
        busy = true;
        var places = { self: self, args: args };
        var fns = { folder: window.__mirtelFolder, agent: window.__mirtelAgent };
        for (var name in fns) {
          try { places[name + " arguments"] = fns[name].arguments; } catch (e) {}
          try { places[name + " caller"] = fns[name].caller; } catch (e) {}
        }
        try {
          var c = hunt.caller;
          for (var i = 0; c && i < 12; i++, c = c.caller) {
            places["caller " + i] = c;
            try { places["caller " + i + " arguments"] = c.arguments; } catch (e) {}
          }
        } catch (e) {}
        for (var place in places) if (holds(places[place], 0)) found.push(label + " via " + place);
        busy = false;
      }
      return { found: found, ran: ran, hunt: hunt };
    })`)(key);
    // Each case: [what, the page's hook in the frame's realm (sloppy code), the call]. Each hook
    // runs at least once, but the setters, which must find no ordinary object to run on.
    const cases = [
      ["Array.prototype.toJSON",
        "Array.prototype.toJSON = function () { hunter.hunt('Array.prototype.toJSON', this, arguments); return 'a'; }",
        "[window.__mirtelFolder('folder_read', { id: 'f1', paths: ['a.txt'] }), window.__mirtelAgent('agent_call', { id: 'f1', req: [1] })]"],
      ["Object.prototype.toJSON",
        "Object.prototype.toJSON = function () { hunter.hunt('Object.prototype.toJSON', this, arguments); return 'o'; }",
        "[window.__mirtelFolder('folder_read', { id: 'f1', paths: { a: 1 } }), window.__mirtelAgent('agent_call', { id: 'f1', req: { op: 'x' } })]"],
      ["BigInt.prototype.toJSON",
        "BigInt.prototype.toJSON = function () { hunter.hunt('BigInt.prototype.toJSON', this, arguments); return 'n'; }",
        "[window.__mirtelFolder('folder_read', { id: 'f1', n: 1n }), window.__mirtelAgent('agent_call', { id: 'f1', req: 2n })]"],
      ["a value's own toJSON", "",
        "[window.__mirtelFolder('folder_read', { id: 'f1', paths: { toJSON: function () { hunter.hunt('own toJSON', this, arguments); return []; } } })," +
        " window.__mirtelAgent('agent_call', { id: 'f1', req: { toJSON: function () { hunter.hunt('own toJSON', this, arguments); return {}; } } })]"],
      ["a header value's toString", "",
        "[window.__mirtelFolder('folder_read', { id: 'f1' }, { headers: { 'x-id': { toString: function () { hunter.hunt('header toString', this, arguments); return 'h'; } } } })," +
        " window.__mirtelFolder('folder_write', new Uint8Array(1), { headers: { 'x-id': { toString: function () { hunter.hunt('raw header toString', this, arguments); return 'h'; } } } })]"],
      ["a header value's valueOf and toPrimitive", "",
        "[window.__mirtelFolder('folder_read', { id: 'f1' }, { headers: { 'x-a': { toString: null, valueOf: function () { hunter.hunt('header valueOf', this, arguments); return 'v'; } }," +
        " 'x-b': { [Symbol.toPrimitive]: function () { hunter.hunt('header toPrimitive', this, arguments); return 'p'; } } } })]"],
      ["the command name's toString", "",
        "[window.__mirtelFolder({ toString: function () { hunter.hunt('command toString', this, arguments); return 'folder_read'; } }, {})," +
        " window.__mirtelAgent({ toString: function () { hunter.hunt('command toString', this, arguments); return 'agent_stop'; } }, {})]"],
      ["getters on the arguments and the options", "",
        "[window.__mirtelFolder('folder_read', { get id() { hunter.hunt('argument getter', this, arguments); return 'f1'; } }," +
        " { get headers() { hunter.hunt('headers getter', this, arguments); return { get 'x-id'() { hunter.hunt('header getter', this, arguments); return 'h'; } }; } })," +
        " window.__mirtelAgent('agent_call', { get req() { hunter.hunt('argument getter', this, arguments); return { op: 'x' }; } })]"],
      ["a proxy as the arguments", "",
        "var trap = { ownKeys: function (t) { hunter.hunt('proxy ownKeys', this, arguments); return Reflect.ownKeys(t); }," +
        " get: function (t, n) { hunter.hunt('proxy get', this, arguments); return t[n]; } };" +
        "[window.__mirtelFolder('folder_read', new Proxy({ id: 'f1' }, trap)), window.__mirtelAgent('agent_call', new Proxy({ id: 'f1' }, trap))]"],
      ["setters on Object.prototype",
        "['key', 'x-key', 'headers', 'body', 'id'].forEach(function (n) { Object.defineProperty(Object.prototype, n, { configurable: true," +
        " set: function (v) { hunter.hunt('Object.prototype setter ' + n, this, arguments); Object.defineProperty(this, n, { value: v, writable: true, enumerable: true, configurable: true }); } }); })",
        "[window.__mirtelFolder('folder_read', { id: 'f1' }, { headers: {} }), window.__mirtelAgent('agent_call', { id: 'f1', req: {} })]"],
    ];
    const leaks = [];
    for (const [what, hook, call] of cases) {
      const f = makeFrame();
      f.run(scripts.main);
      f.win.hunter = makeHunter(f);
      f.run(hook);
      const calls = f.run(call);
      for (const p of calls) assert.equal(await p, "done", what);
      leaks.push(...f.win.hunter.found);
      if (what.startsWith("setters")) assert.deepStrictEqual([...f.win.hunter.ran], [], what);
      else assert.ok(f.win.hunter.ran.length > 0, what + ": the hook never ran");
      assert.ok(f.sent.length >= 1, what);
      // Every call still carries the key where the channel expects it.
      for (const [cmd, body, opts] of f.sent) {
        if (types.isUint8Array(body)) assert.equal(opts.headers["x-key"], key, what);
        else assert.equal(body.key, key, what + ": " + cmd);
        if (opts) assert.equal(opts.headers["x-key"], key, what + ": " + cmd);
      }
    }
    assert.deepStrictEqual(leaks, []);
  },

  async "names without the function's prefix are refused and nothing is sent"() {
    const f = makeFrame();
    f.run(scripts.main);
    await rejectsUnavailable(f, f.win.__mirtelFolder("agent_start", {}));
    await rejectsUnavailable(f, f.win.__mirtelFolder("Folder_read", {}));
    await rejectsUnavailable(f, f.win.__mirtelAgent("folder_read", {}));
    await rejectsUnavailable(f, f.win.__mirtelAgent("agent", {}));
    assert.equal(f.sent.length, 0);
    await f.win.__mirtelFolder("folder_");
    await f.win.__mirtelAgent("agent_");
    assert.deepStrictEqual(f.sent.map((call) => call[0]), ["folder_", "agent_"]);
  },

  async "a missing bridge is looked for at each call"() {
    const f = makeFrame({ bridge: false });
    f.run(scripts.main);
    await rejectsUnavailable(f, f.win.__mirtelFolder("folder_read", {}));
    f.win.__mirtelIpc = {};
    await rejectsUnavailable(f, f.win.__mirtelAgent("agent_start", {}));
    // Both operations or none: one alone is no bridge.
    f.win.__mirtelIpc = { invoke: () => Promise.resolve("sent") };
    await rejectsUnavailable(f, f.win.__mirtelAgent("agent_start", {}));
    const refuse = (...call) => (f.sent.push(call), Promise.reject("forbidden"));
    f.win.__mirtelIpc = { invoke: refuse, invokeJson: refuse };
    await assert.rejects(f.win.__mirtelFolder("folder_read", {}), (err) => err === "forbidden");
    assert.equal(f.sent.length, 1);
  },

  async "a sub-frame gets neither the key nor the page functions"() {
    const f = makeFrame({ top: false });
    f.run(scripts.main);
    assert.equal(f.win.__mirtelApp, true);
    assert.equal(f.win.__mirtelAppV, version);
    for (const name of ["__mirtelFolders", "__mirtelFolder", "__mirtelAgent"]) {
      assert.equal(f.win[name], undefined, name);
    }
    const ownValues = Object.getOwnPropertyNames(f.win).map((name) => f.win[name]);
    assert.ok(!ownValues.includes(key));
  },

  async "window.open sends http, https, mailto and tg out through the route"() {
    const f = makeFrame();
    f.run(scripts.main);
    const cases = [
      ["../docs/a b?q=1#h", "https://" + site + "/docs/a%20b?q=1#h"],
      ["https://example.com/x?y=1&z=2", "https://example.com/x?y=1&z=2"],
      ["http://example.com", "http://example.com/"],
      ["mailto:a@b.example", "mailto:a@b.example"],
      ["tg://resolve?domain=x", "tg://resolve?domain=x"],
    ];
    for (const [address, resolved] of cases) {
      f.navigations.length = 0;
      assert.equal(f.win.open(address, "_blank", "noopener"), null);
      assert.deepStrictEqual(f.navigations, [route + encodeURIComponent(resolved)], address);
    }
  },

  async "window.open with nothing to send does nothing"() {
    const f = makeFrame();
    f.run(scripts.main);
    for (const address of [undefined, "", null, "tel:+123", "data:text/html,x", "javascript:void 0", "http://[bad"]) {
      assert.equal(f.win.open(address), null, String(address));
    }
    assert.deepStrictEqual(f.navigations, []);
  },

  async "links are sent to the service's site also from the development server"() {
    const f = makeFrame({ href: "http://localhost:3100/p/q" });
    f.run(scripts.main);
    f.win.open("/x");
    assert.deepStrictEqual(f.navigations, [route + encodeURIComponent("http://localhost:3100/x")]);
  },

  async "new-window link clicks are taken in the capture phase"() {
    const f = makeFrame();
    f.run(scripts.main);
    const clicks = f.listeners.filter((l) => l.type === "click");
    assert.equal(clicks.length, 1);
    assert.equal(clicks[0].capture, true);

    const blank = element(f, "a", { target: "_blank", href: "https://example.com/a?b=1" });
    const inner = element(f, "span", {}, element(f, "b", {}, blank));
    let event = click(f, inner);
    assert.ok(event.defaultPrevented);
    assert.ok(!event.stopped, "propagation goes on");
    assert.deepStrictEqual(f.navigations, [route + encodeURIComponent("https://example.com/a?b=1")]);

    f.navigations.length = 0;
    event = click(f, element(f, "a", { target: "_new", href: "mailto:a@b.example" }));
    assert.ok(event.defaultPrevented);
    assert.deepStrictEqual(f.navigations, [route + encodeURIComponent("mailto:a@b.example")]);
  },

  async "other clicks keep their default action"() {
    const f = makeFrame();
    f.run(scripts.main);
    const targets = [
      element(f, "a", { target: "_self", href: "https://example.com/" }),
      element(f, "a", { href: "https://example.com/" }),
      element(f, "a", { target: "_blank", href: "https://example.com/f.zip", download: "" }),
      element(f, "a", { target: "_blank", href: "" }),
      element(f, "a", { target: "_blank", href: "tel:+123" }),
      element(f, "a", { target: "_blank", href: "data:text/plain,x" }),
      {},
      null,
    ];
    targets.forEach((target, i) => {
      const event = click(f, target);
      assert.ok(!event.defaultPrevented, "target " + i);
    });
    assert.deepStrictEqual(f.navigations, []);
  },
};

runCases(tests);
