(function () {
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
