// Adds a sub-frame to the page and resolves with the first message that the frame posts.
function frameMessage(frame) {
  return new Promise((resolve) => {
    window.addEventListener('message', function listener(event) {
      if (event.source !== frame.contentWindow) return;
      window.removeEventListener('message', listener);
      resolve(event.data);
    });
    document.body.appendChild(frame);
  });
}
