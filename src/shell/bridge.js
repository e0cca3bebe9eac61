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
    // The installation's package kind ("deb"), or null when it is not a package.
    bundleType() {
      return send({ kind: 'bundle-type' }).then((json) => JSON.parse(json));
    },
    // The update the updater offers ({version, currentVersion, notes, pubDate}), or null.
    checkUpdate() {
      return send({ kind: 'update-check' }).then((json) => JSON.parse(json));
    },
    // Downloads and installs the offer of the last check. `onEvent` receives each progress event
    // ({event: "Started", data: {contentLength?}}, {event: "Progress", data: {chunkLength}},
    // {event: "Finished"}) before the promise settles.
    downloadAndInstall(onEvent) {
      let seen = 0;
      let expected = Infinity;
      let allSeen;
      const arrived = new Promise((resolve) => (allSeen = resolve));
      const stop = bridge.listen('update-download', (event) => {
        seen += 1;
        try {
          onEvent(event);
        } finally {
          if (seen >= expected) allSeen(); // a throwing handler must not leave the install waiting
        }
      });
      return send({ kind: 'update-install' })
        .then(async (json) => {
          const answer = JSON.parse(json);
          expected = answer.events;
          if (seen >= expected) allSeen();
          await arrived;
          if (answer.error != null) throw answer.error;
        })
        .finally(stop);
    },
    // The release feed as the server answered it: {status, body}, read past every cache.
    releaseFeed() {
      return send({ kind: 'release-feed' }).then((json) => JSON.parse(json));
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
