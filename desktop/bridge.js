// The window's bridge, run before the page's own scripts: commands, events,
// local-file URLs, drops and the drag regions of the window. The window
// appends the call with its platform's name ("linux"), which the page picks
// its words by, and the side its window buttons are on ("start", "end",
// "both" or "none"), which the page leaves room on.
((platform, buttons) => {
  'use strict';
  if (window.__QUILLMOOR__ || !window.webkit || !window.webkit.messageHandlers) return;
  // At document start there may be no <html> element yet.
  const side = String(buttons || 'start');
  const markSide = () => { if (document.documentElement) document.documentElement.dataset.controls = side; };
  markSide();
  document.addEventListener('DOMContentLoaded', markSide, { once: true });
  const commands = window.webkit.messageHandlers.quillmoor;
  const windowing = window.webkit.messageHandlers.quillmoorWindow;
  const listeners = new Map();  // event name -> Set of handlers
  const dropHandlers = new Set();

  const message = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));

  function invoke(command, args) {
    let text;
    try {
      text = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(message(e));
    }
    return commands.postMessage(text).then((answer) => {
      if (typeof answer !== 'string') throw 'The window did not answer ' + command + '.';
      const parsed = JSON.parse(answer);
      if (Object.prototype.hasOwnProperty.call(parsed, 'error')) throw parsed.error;
      return parsed.ok;
    }, (e) => { throw message(e); });
  }

  function subscribe(set, handler) {
    set.add(handler);
    return Promise.resolve(() => { set.delete(handler); });
  }

  function listen(event, handler) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    return subscribe(listeners.get(name), handler);
  }

  function fileSrc(path) {
    const bytes = new TextEncoder().encode(String(path));
    let out = 'qm-file://localhost';
    for (const b of bytes) {
      const c = String.fromCharCode(b);
      out += /[A-Za-z0-9\/._~-]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
    }
    return out;
  }

  // Called by the window, on the page's thread, with the payload as JSON text.
  function deliver(kind, name, payloadText) {
    let payload = null;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    const set = kind === 'drop' ? dropHandlers : listeners.get(name);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try { handler({ payload }); } catch (e) { console.error(e); }
    }
  }

  const bridge = Object.freeze({
    invoke,
    listen,
    fileSrc,
    onDragDrop: (handler) => subscribe(dropHandlers, handler),
    platform: String(platform),
  });
  Object.defineProperty(window, '__QUILLMOOR__', { value: bridge, enumerable: false });
  Object.defineProperty(window, '__QUILLMOOR_DELIVER__', { value: deliver, enumerable: false });

  // Drag regions: the window moves on the first movement with the button held
  // (starting on the press itself would swallow the double-click).
  const controls = 'button, input, textarea, select, a, label, summary, [contenteditable], [data-no-drag]';
  const inRegion = (target) => target instanceof Element &&
    target.closest('[data-drag-region]') !== null && target.closest(controls) === null;
  let armed = false;
  document.addEventListener('mousedown', (e) => {
    armed = e.button === 0 && e.detail < 2 && inRegion(e.target);
  }, true);
  document.addEventListener('mousemove', (e) => {
    if (!armed) return;
    armed = false;
    if (e.buttons & 1) windowing.postMessage('move');
  }, true);
  document.addEventListener('mouseup', () => { armed = false; }, true);
  document.addEventListener('dblclick', (e) => {
    if (e.button === 0 && inRegion(e.target)) windowing.postMessage('zoom');
  }, true);
})
