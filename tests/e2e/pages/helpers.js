// Helpers of the shell's test pages, served beside them as "/helpers.js".

// A call's outcome as data: {ok, value} or {ok: false, error}, where a thrown Error reads
// "<name>:<message>" and a rejection with a text is that text.
async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (e) {
    if (typeof e === 'string') return { ok: false, error: e };
    return { ok: false, error: (e && e.name) + ':' + (e && e.message) };
  }
}

// Resolves once the application has handed url to the system's opener (the test serves the
// list at "/opened").
async function waitOpened(url) {
  for (;;) {
    const opened = await (await fetch('/opened', { cache: 'no-store' })).json();
    if (opened.includes(url)) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
