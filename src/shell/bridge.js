// The page's way to the native side, installed before the page's own script runs.
// Requests go out as plain data through one message channel; the native side answers each one.
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.brimtrace;
  const listeners = new Map();

  // A rejection carries the error text itself, so the page can show it as it is.
  const send = (message) =>
    channel.postMessage(message).catch((error) => {
      throw error instanceof Error ? error.message : String(error);
    });

  const bridge = {
    // Resolves with the command's result, rejects with its error text.
    invoke(cmd, args = {}) {
      return send({ kind: 'invoke', cmd: String(cmd), args }).then((json) => JSON.parse(json));
    },
    // Calls `callback` with each event's payload; returns a function that stops listening.
    listen(event, callback) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      return () => listeners.get(event).delete(callback);
    },
    openUrl(url) {
      return send({ kind: 'open-url', url: String(url) }).then(() => undefined);
    },
    appVersion() {
      return send({ kind: 'app-version' });
    },
    restart() {
      return send({ kind: 'restart' }).then(() => undefined);
    },
  };

  // The native side delivers events here, with the payload as JSON text.
  const dispatch = (name, payloadJson) => {
    const callbacks = listeners.get(name);
    if (!callbacks || callbacks.size === 0) return;
    const payload = JSON.parse(payloadJson);
    for (const callback of [...callbacks]) {
      try {
        callback(payload);
      } catch (error) {
        console.error(error);
      }
    }
  };

  Object.defineProperty(window, 'brimtrace', { value: Object.freeze(bridge) });
  Object.defineProperty(window, '__brimtraceDispatch', { value: dispatch });
})();
