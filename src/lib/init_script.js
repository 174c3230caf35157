// Runs at document start in the window's top-level document, before any script of the page.
// Every built-in it calls later is taken here, before the page can replace one: the key must
// never pass through a function, a getter or a setter that the page controls, so objects that
// hold it have no prototype and nothing of the page is called with them. Strict, so that page
// code running inside a call (a toJSON, a toString, a getter of the caller's values) cannot read
// the page functions' arguments or callers; and everything of the caller's is read, and turned
// into text, before the key is added to anything.
(function () {
  "use strict";
  if (window.__mirtelApp) return;
  window.__mirtelApp = true;
  window.__mirtelAppV = "__VER__";

  var openRoute = "https://@SITE_HOST@/__open?u=";

  var apply = Reflect.apply;
  var ownKeys = Object.keys;
  var bare = Object.create;
  var describe = Object.getOwnPropertyDescriptor;
  var protoOf = Object.getPrototypeOf;
  var toText = String;
  var PromiseType = Promise;
  var promiseReject = Promise.reject;
  var ErrorType = Error;
  var URLType = URL;
  var encode = encodeURIComponent;
  var stringify = JSON.stringify;
  var textSlice = String.prototype.slice;

  function getter(type, name) {
    var d = type ? describe(type.prototype, name) : null;
    return d ? d.get : null;
  }

  var urlHref = getter(URLType, "href");
  var urlProtocol = getter(URLType, "protocol");
  // Brand checks instead of instanceof, which asks the page's Symbol.hasInstance.
  var typedArrayName = (function () {
    var d = describe(protoOf(Uint8Array.prototype), Symbol.toStringTag);
    return d.get;
  })();
  var bufferLength = getter(ArrayBuffer, "byteLength");
  var ElementType = window.Element;
  var elementClosest = ElementType && ElementType.prototype.closest;
  var elementHasAttribute = ElementType && ElementType.prototype.hasAttribute;
  var linkHref = getter(window.HTMLAnchorElement, "href");
  var eventTarget = getter(window.Event, "target");
  var eventPreventDefault = window.Event && window.Event.prototype.preventDefault;

  function rejected(reason) {
    return apply(promiseReject, PromiseType, [reason]);
  }

  function unavailable() {
    return rejected(new ErrorType("unavailable"));
  }

  // The shell's command bridge as it stands at the moment of the call: the object with its
  // operation for values (raw bodies) and for JSON text.
  function bridge() {
    var ipc = window.__mirtelIpc;
    if (!ipc) return null;
    var invoke = ipc.invoke, invokeJson = ipc.invokeJson;
    if (typeof invoke !== "function" || typeof invokeJson !== "function") return null;
    var found = bare(null);
    found.target = ipc;
    found.invoke = invoke;
    found.invokeJson = invokeJson;
    return found;
  }

  function hasPrefix(text, prefix) {
    if (text.length < prefix.length) return false;
    for (var i = 0; i < prefix.length; i++) if (text[i] !== prefix[i]) return false;
    return true;
  }

  // "x-key" in any letter case: fetch joins headers that differ in case only.
  function isKeyHeader(name) {
    var lower = "x-key", upper = "X-KEY";
    if (name.length !== lower.length) return false;
    for (var i = 0; i < lower.length; i++) if (name[i] !== lower[i] && name[i] !== upper[i]) return false;
    return true;
  }

  function isKeyName(name) {
    return name === "key";
  }

  // A new object without prototype holding the own enumerable properties of source, less those
  // that skip names, each value passed through convert when given.
  function ownCopy(source, skip, convert) {
    var copy = bare(null);
    if (source === undefined || source === null) return copy;
    var names = ownKeys(source);
    for (var i = 0; i < names.length; i++) {
      if (skip(names[i])) continue;
      var value = source[names[i]];
      copy[names[i]] = convert ? convert(value) : value;
    }
    return copy;
  }

  // The caller's arguments as the JSON text of an object, without any "key" of theirs: every
  // getter and toJSON of theirs runs here, while no object holds the key.
  function argumentText(args) {
    return stringify(ownCopy(args, isKeyName));
  }

  // The text with the key as its object's last member.
  function withKey(text) {
    var member = '"key":"' + key + '"}';
    return text.length === 2 ? "{" + member : apply(textSlice, text, [0, -1]) + "," + member;
  }

  function isRawBody(value) {
    if (apply(typedArrayName, value, []) === "Uint8Array") return true;
    try {
      apply(bufferLength, value, []);
      return true;
    } catch (e) {
      return false;
    }
  }

  // The key never reaches sub-frames: the site shows previews and artefacts in them.
  if (window.top === window) {
    var key = "__KEY__";

    window.__mirtelFolders = true;

    window.__mirtelFolder = function (cmd, args, opts) {
      try {
        var name = toText(cmd);
        var ipc = bridge();
        if (!hasPrefix(name, "folder_") || !ipc) return unavailable();
        // New options of text only, so the caller's own objects never hold the key.
        var headers = ownCopy(opts ? opts.headers : undefined, isKeyHeader, toText);
        // File bytes go as the raw body; the key then travels in the header only.
        var raw = isRawBody(args);
        var text = raw ? null : argumentText(args);
        headers["x-key"] = key;
        var sent = bare(null);
        sent.headers = headers;
        if (raw) return apply(ipc.invoke, ipc.target, [name, args, sent]);
        return apply(ipc.invokeJson, ipc.target, [name, withKey(text), sent]);
      } catch (e) {
        return rejected(e);
      }
    };

    if (__AGENT__) {
      window.__mirtelAgent = function (cmd, args) {
        try {
          var name = toText(cmd);
          var ipc = bridge();
          if (!hasPrefix(name, "agent_") || !ipc) return unavailable();
          return apply(ipc.invokeJson, ipc.target, [name, withKey(argumentText(args))]);
        } catch (e) {
          return rejected(e);
        }
      };
    }
  }

  // Sends an address out of the window through the route that the navigation policy answers
  // by opening it with the system. True when sent.
  function out(address) {
    var href;
    try {
      var url = new URLType(toText(address), window.location.href);
      var p = apply(urlProtocol, url, []);
      if (p !== "http:" && p !== "https:" && p !== "mailto:" && p !== "tg:") return false;
      href = apply(urlHref, url, []);
    } catch (e) {
      return false;
    }
    window.location.href = openRoute + encode(href);
    return true;
  }

  window.open = function (address) {
    if (address) out(address);
    return null;
  };

  // The new-window link that a click lands in, if any; an SVG link is none.
  function newWindowLink(event) {
    try {
      var link = apply(elementClosest, apply(eventTarget, event, []), ["a[target=_blank], a[target=_new]"]);
      if (!link) return null;
      var href = apply(linkHref, link, []);
      if (!href || apply(elementHasAttribute, link, ["download"])) return null;
      return href;
    } catch (e) {
      return null;
    }
  }

  // Capture phase, so links are taken before the page's own handlers run.
  document.addEventListener(
    "click",
    function (event) {
      var href = newWindowLink(event);
      if (href && out(href)) apply(eventPreventDefault, event, []);
    },
    true
  );
})();
