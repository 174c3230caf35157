// Buttons for every command the application offers the site; each call's result or rejection
// goes to the log.
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const list = (id) => $(id).value.split(',').map((s) => s.trim()).filter(Boolean);
  const folderId = () => $('folder-id').value.trim();

  function show(globals) {
    const table = $('globals');
    for (const [name, value] of globals) {
      const row = table.insertRow();
      row.insertCell().textContent = name;
      row.insertCell().textContent = value;
    }
  }
  show([
    ['__mirtelApp', String(window.__mirtelApp)],
    ['__mirtelAppV', String(window.__mirtelAppV)],
    ['__mirtelFolders', String(window.__mirtelFolders)],
    ['typeof __mirtelFolder', typeof window.__mirtelFolder],
    ['typeof __mirtelAgent', typeof window.__mirtelAgent],
  ]);

  function describe(value) {
    if (value instanceof ArrayBuffer) {
      const bytes = new Uint8Array(value);
      const preview = new TextDecoder('utf-8', { fatal: false }).decode(bytes.subarray(0, 400));
      return `ArrayBuffer(${bytes.length} bytes) ${JSON.stringify(preview)}`;
    }
    if (value instanceof Error) return `${value.name}: ${value.message}`;
    return JSON.stringify(value);
  }

  function log(command, ok, value) {
    const item = document.createElement('li');
    item.className = ok ? 'ok' : 'error';
    item.textContent = `${command} ${ok ? '→' : '✗'} ${describe(value)}`;
    $('log').prepend(item);
  }

  function parsed(id) {
    try {
      return JSON.parse($(id).value);
    } catch (e) {
      return $(id).value;
    }
  }

  const folder = (cmd, args, opts) => window.__mirtelFolder(cmd, args, opts);
  const agent = (cmd, args) => window.__mirtelAgent(cmd, args);

  const commands = {
    folder_pick: () => folder('folder_pick'),
    folder_check: () => folder('folder_check', { id: folderId() }),
    folder_forget: () => folder('folder_forget', { id: folderId() }),
    folder_walk: () => folder('folder_walk', { id: folderId(), ignore: list('walk-ignore'), secretDirs: list('walk-secret') }),
    folder_read: () => folder('folder_read', { id: folderId(), paths: list('read-paths') }),
    folder_write: () => folder('folder_write', new TextEncoder().encode($('file-content').value),
      { headers: { 'x-id': folderId(), 'x-path': encodeURIComponent($('file-path').value) } }),
    folder_remove: () => folder('folder_remove', { id: folderId(), path: $('file-path').value }),
    agent_start: () => agent('agent_start', { id: folderId() }),
    agent_stop: () => agent('agent_stop', { id: folderId() }),
    agent_call: () => agent('agent_call', { id: folderId(), req: parsed('agent-req') }),
    agent_clips_start: () => agent('agent_clips_start', $('clips-with-folder').checked ? { id: folderId() } : {}),
    agent_clips_stop: () => agent('agent_clips_stop'),
    agent_clips_call: () => agent('agent_clips_call', { req: parsed('clips-req') }),
    agent_workdir: () => agent('agent_workdir', { name: $('workdir-name').value }),
    agent_awake_on: () => agent('agent_awake', { on: true }),
    agent_awake_off: () => agent('agent_awake', { on: false }),
  };

  document.querySelectorAll('[data-run]').forEach((button) => {
    const name = button.dataset.run;
    button.addEventListener('click', async () => {
      try {
        const value = await commands[name]();
        if (name === 'folder_pick' && value && value.id) $('folder-id').value = value.id;
        if (name === 'agent_clips_start' && value && value.id && !folderId()) $('folder-id').value = value.id;
        log(name, true, value);
      } catch (e) {
        log(name, false, e);
      }
    });
  });

  $('open-window').addEventListener('click', () => log('window.open', true, window.open('https://example.com/opened')));
  $('clear-log').addEventListener('click', () => { $('log').textContent = ''; });
})();
