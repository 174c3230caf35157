// Runs the filled page script in fresh JavaScript realms with a fake window, document and
// command bridge, and checks what it defines and what it sends.
// Usage: node page_script_test.js input.json
//   input.json: {"site", "key", "version", "scripts": {"main", "again", "noAgent"}}
"use strict";
const vm = require("vm");
const fs = require("fs");
const assert = require("assert/strict");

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
  if (bridge) {
    win.__mirtelIpc = {
      invoke(...call) {
        frame.sent.push(call);
        return Promise.resolve("done");
      },
    };
  }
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
    f.win.__mirtelIpc = { invoke() { throw "thrown"; } };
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
    f.win.__mirtelIpc = { invoke: (...call) => (f.sent.push(call), Promise.reject("forbidden")) };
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

(async () => {
  let failed = 0;
  process.on("unhandledRejection", (err) => {
    console.log("unhandled rejection: " + err);
    process.exitCode = 1;
  });
  for (const [name, test] of Object.entries(tests)) {
    try {
      await test();
      console.log("ok - " + name);
    } catch (err) {
      failed++;
      console.log("not ok - " + name + "\n" + (err && err.stack ? err.stack : err));
    }
  }
  if (failed) process.exitCode = 1;
})();
