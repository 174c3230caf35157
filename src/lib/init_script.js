// Runs at document start in the window's top-level document, before any script of the page.
(function () {
  if (window.__mirtelApp) return;
  window.__mirtelApp = true;
  window.__mirtelAppV = "__VER__";

  var openRoute = "https://@SITE_HOST@/__open?u=";

  function unavailable() {
    return Promise.reject(new Error("unavailable"));
  }

  // The shell's command bridge as it stands at the moment of the call.
  function bridge() {
    var ipc = window.__mirtelIpc;
    return ipc && typeof ipc.invoke === "function" ? ipc : null;
  }

  function hasPrefix(cmd, prefix) {
    return String(cmd).slice(0, prefix.length) === prefix;
  }

  // The key never reaches sub-frames: the site shows previews and artefacts in them.
  if (window.top === window) {
    var key = "__KEY__";

    window.__mirtelFolders = true;

    window.__mirtelFolder = function (cmd, args, opts) {
      try {
        var ipc = bridge();
        if (!hasPrefix(cmd, "folder_") || !ipc) return unavailable();
        if (!opts) opts = {};
        opts.headers = Object.assign({}, opts.headers, { "x-key": key });
        // File bytes go as the raw body; the key then travels in the header only.
        if (!(args instanceof Uint8Array) && !(args instanceof ArrayBuffer)) {
          args = Object.assign({}, args, { key: key });
        }
        return ipc.invoke(cmd, args, opts);
      } catch (e) {
        return Promise.reject(e);
      }
    };

    if (__AGENT__) {
      window.__mirtelAgent = function (cmd, args) {
        try {
          var ipc = bridge();
          if (!hasPrefix(cmd, "agent_") || !ipc) return unavailable();
          return ipc.invoke(cmd, Object.assign({}, args, { key: key }));
        } catch (e) {
          return Promise.reject(e);
        }
      };
    }
  }

  // Sends an address out of the window through the route that the navigation policy answers
  // by opening it with the system. True when sent.
  function out(address) {
    var url;
    try {
      url = new URL(String(address), window.location.href);
    } catch (e) {
      return false;
    }
    var p = url.protocol;
    if (p !== "http:" && p !== "https:" && p !== "mailto:" && p !== "tg:") return false;
    window.location.href = openRoute + encodeURIComponent(url.href);
    return true;
  }

  window.open = function (address) {
    if (address) out(address);
    return null;
  };

  // Capture phase, so links are taken before the page's own handlers run.
  document.addEventListener(
    "click",
    function (event) {
      var target = event.target;
      var link =
        target && typeof target.closest === "function"
          ? target.closest("a[target=_blank], a[target=_new]")
          : null;
      if (!link || !link.href || link.hasAttribute("download")) return;
      if (out(link.href)) event.preventDefault();
    },
    true
  );
})();
