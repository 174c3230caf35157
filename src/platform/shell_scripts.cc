#include "platform/shell_scripts.h"

namespace mirtel::platform {

// The bridge keeps its own references to fetch and JSON so that a page replacing them later
// cannot see or alter calls. Only strings and byte buffers are ever sent: a Blob body would
// crash WebKit's scheme handler, so one is read into an ArrayBuffer first.
std::string_view bridge_script() {
  return R"js((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__mirtelIpc')) return;
  var fetchFn = window.fetch.bind(window);
  var stringify = JSON.stringify, parse = JSON.parse, keys = Object.keys;
  var U8 = Uint8Array, AB = ArrayBuffer, BlobType = window.Blob, P = Promise;
  var encode = encodeURIComponent;

  function bodyOf(args) {
    if (args instanceof U8 || args instanceof AB) return { raw: true, data: args };
    if (BlobType && args instanceof BlobType) {
      return args.arrayBuffer().then(function (data) { return { raw: true, data: data }; });
    }
    var text = args === undefined ? '{}' : stringify(args);
    return { raw: false, data: text === undefined ? 'null' : text };
  }

  function headersOf(opts, raw) {
    var headers = {};
    var given = opts && opts.headers;
    if (given && typeof given === 'object') {
      keys(given).forEach(function (name) {
        if (String(name).toLowerCase().indexOf('x-mirtel-') !== 0) headers[name] = given[name];
      });
    }
    headers['x-mirtel-ipc'] = '1';
    headers['x-mirtel-body'] = raw ? 'raw' : 'json';
    return headers;
  }

  function readReply(response) {
    var type = response.headers.get('content-type') || '';
    if (response.ok && type.indexOf('application/octet-stream') === 0) return response.arrayBuffer();
    return response.text().then(function (text) {
      var value = parse(text);
      if (response.ok) return value;
      throw value;
    });
  }

  function invoke(cmd, args, opts) {
    return new P(function (resolve) { resolve(bodyOf(args)); }).then(function (body) {
      return fetchFn('mirtel-ipc://localhost/' + encode(String(cmd)), {
        method: 'POST',
        headers: headersOf(opts, body.raw),
        body: body.data,
        cache: 'no-store',
        credentials: 'omit'
      });
    }).then(readReply);
  }

  Object.defineProperty(window, '__mirtelIpc', {
    value: Object.freeze({ invoke: invoke }),
    enumerable: false, configurable: false, writable: false
  });
})();
)js";
}

// No page is permitted the facilities' commands, so alert shows nothing, confirm's promise is
// rejected, and a new-window link click is cancelled without anything being opened.
std::string_view facility_script() {
  return R"js((function () {
  'use strict';
  var ipc = window.__mirtelIpc;
  if (!ipc) return;
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];

  window.alert = function (message) {
    ipc.invoke('plugin:dialog|message', { message: String(message === undefined ? '' : message) })
      .catch(function () {});
  };
  window.confirm = function (message) {
    return ipc.invoke('plugin:dialog|confirm', { message: String(message === undefined ? '' : message) });
  };

  function targetOf(link) {
    var own = link.getAttribute('target');
    if (own !== null) return own;
    var base = document.querySelector('base');
    return (base && base.getAttribute('target')) || '';
  }

  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var node = event.target;
    var link = node && typeof node.closest === 'function' ? node.closest('a') : null;
    if (!link || typeof link.href !== 'string' || !link.href) return;
    var url;
    try { url = new URL(link.href); } catch (e) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    if (targetOf(link) !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    event.preventDefault();
    ipc.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();
)js";
}

}  // namespace mirtel::platform
