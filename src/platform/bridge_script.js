(function () {
  'use strict';
  if ('__mirtelIpc' in window) return;
  var marker = '__MARKER__';
  var pieceBytes = __PIECE_BYTES__;
  var channel = 'mirtel-ipc://localhost/';
  var win = window;
  var apply = Reflect.apply;
  var describe = Object.getOwnPropertyDescriptor;
  var getterOf = function (object, name) { return describe(object, name).get; };
  var fetchFn = win.fetch;
  var P = Promise, then = P.prototype.then;
  var stringify = JSON.stringify, parseJson = JSON.parse, ownKeys = Object.keys;
  var encodeName = encodeURIComponent, toText = String;
  var lowerCase = String.prototype.toLowerCase, slice = String.prototype.slice;
  var U8 = Uint8Array, typedArray = Object.getPrototypeOf(U8.prototype);
  var typedName = getterOf(typedArray, Symbol.toStringTag);
  var viewBuffer = getterOf(typedArray, 'buffer');
  var viewOffset = getterOf(typedArray, 'byteOffset');
  var viewLength = getterOf(typedArray, 'byteLength');
  var AB = ArrayBuffer, bufferLength = getterOf(AB.prototype, 'byteLength');
  var BlobType = Blob, blobSize = getterOf(BlobType.prototype, 'size');
  var blobBytes = BlobType.prototype.arrayBuffer;
  var inherits = Function.prototype[Symbol.hasInstance];
  var encoder = new TextEncoder(), encodeText = TextEncoder.prototype.encode;
  var cryptoObject = win.crypto, randomFill = cryptoObject.getRandomValues;
  var responseOk = getterOf(Response.prototype, 'ok');
  var responseHeaders = getterOf(Response.prototype, 'headers');
  var headerValue = Headers.prototype.get;
  var responseBytes = Response.prototype.arrayBuffer, responseText = Response.prototype.text;
  var hex = '0123456789abcdef';

  function when(promise, done, failed) {
    try {
      apply(then, promise, [done, failed]);
    } catch (e) {
      failed(e);
    }
  }

  // Whether value is of the given kind: the prototype chain says maybe, the kind's own getter
  // (which throws for anything else) says yes. Plain objects, the common case, throw nothing.
  function isA(type, getter, value) {
    if (!apply(inherits, type, [value])) return false;
    try {
      apply(getter, value, []);
      return true;
    } catch (e) {
      return false;
    }
  }

  // A fresh view of the bytes of a Uint8Array or an ArrayBuffer; null for any other value.
  function bytesOf(value) {
    if (apply(typedName, value, []) === 'Uint8Array') {
      return new U8(apply(viewBuffer, value, []), apply(viewOffset, value, []), apply(viewLength, value, []));
    }
    return isA(AB, bufferLength, value) ? new U8(value) : null;
  }

  // The caller's headers (the own enumerable entries of a plain object), without the channel's.
  function headersOf(opts) {
    var headers = { __proto__: null };
    var given = opts ? opts.headers : undefined;
    if (given && typeof given === 'object') {
      var names = ownKeys(given);
      for (var i = 0; i < names.length; i++) {
        var name = names[i];
        if (apply(slice, apply(lowerCase, name, []), [0, 9]) === 'x-mirtel-') continue;
        headers[name] = toText(given[name]);
      }
    }
    return headers;
  }

  function callId() {
    var random = new U8(16);
    apply(randomFill, cryptoObject, [random]);
    var id = '';
    for (var i = 0; i < 16; i++) id += hex[random[i] >> 4] + hex[random[i] & 15];
    return id;
  }

  function post(name, headers, body, done, failed) {
    var init = {
      __proto__: null, method: 'POST', headers: headers, body: body, cache: 'no-store', credentials: 'omit'
    };
    var sent;
    try {
      sent = apply(fetchFn, win, [channel + encodeName(name), init]);
    } catch (e) {
      failed(e);
      return;
    }
    when(sent, done, failed);
  }

  // Raw bytes resolve as an ArrayBuffer, JSON as its value; a failure rejects with its text.
  function settle(response, resolve, reject) {
    var ok = apply(responseOk, response, []);
    var type = apply(headerValue, apply(responseHeaders, response, []), ['content-type']) || '';
    if (ok && apply(slice, type, [0, 24]) === 'application/octet-stream') {
      when(apply(responseBytes, response, []), resolve, reject);
      return;
    }
    when(apply(responseText, response, []), function (text) {
      var value;
      try {
        value = parseJson(text);
      } catch (e) {
        reject(e);
        return;
      }
      if (ok) resolve(value);
      else reject(value);
    }, reject);
  }

  // Each piece waits for the answer to the one before; the last one's answer is the call's.
  function sendPieces(name, headers, bytes, resolve, reject) {
    var buffer = apply(viewBuffer, bytes, []), start = apply(viewOffset, bytes, []);
    var size = apply(viewLength, bytes, []);
    var index = 0;
    headers['x-mirtel-call'] = callId();
    headers['x-mirtel-size'] = '' + size;
    function next() {
      var from = index * pieceBytes;
      var length = size - from < pieceBytes ? size - from : pieceBytes;
      var last = from + length === size;
      headers['x-mirtel-piece'] = '' + index;
      index += 1;
      post(name, headers, new U8(buffer, start + from, length), function (response) {
        if (last || !apply(responseOk, response, [])) settle(response, resolve, reject);
        else next();
      }, reject);
    }
    next();
  }

  // body: JSON text, or a Uint8Array of raw bytes.
  function send(name, headers, kind, body, resolve, reject) {
    headers['x-mirtel-ipc'] = marker;
    headers['x-mirtel-body'] = kind;
    if (typeof body === 'string') {
      if (body.length * 3 <= pieceBytes) {
        post(name, headers, body, function (response) { settle(response, resolve, reject); }, reject);
        return;
      }
      body = apply(encodeText, encoder, [body]);
    }
    if (apply(viewLength, body, []) > pieceBytes) {
      sendPieces(name, headers, body, resolve, reject);
      return;
    }
    post(name, headers, body, function (response) { settle(response, resolve, reject); }, reject);
  }

  function invoke(cmd, args, opts) {
    return new P(function (resolve, reject) {
      var name = toText(cmd);
      var headers = headersOf(opts);
      var bytes = bytesOf(args);
      if (bytes) {
        send(name, headers, 'raw', bytes, resolve, reject);
      } else if (isA(BlobType, blobSize, args)) {
        when(apply(blobBytes, args, []), function (buffer) {
          try {
            send(name, headers, 'raw', new U8(buffer), resolve, reject);
          } catch (e) {
            reject(e);
          }
        }, reject);
      } else {
        var text = args === undefined ? '{}' : stringify(args);
        send(name, headers, 'json', text === undefined ? 'null' : text, resolve, reject);
      }
    });
  }

  // Arguments that the caller has already written as JSON text: nothing of the page runs while
  // they are sent, so a caller may add a secret to them first.
  function invokeJson(cmd, text, opts) {
    return new P(function (resolve, reject) {
      if (typeof text !== 'string') throw new TypeError('JSON text expected');
      send(toText(cmd), headersOf(opts), 'json', text, resolve, reject);
    });
  }

  Object.defineProperty(win, '__mirtelIpc', {
    value: Object.freeze({ invoke: invoke, invokeJson: invokeJson }),
    enumerable: false, configurable: false, writable: false
  });
})();
