// The page's way to the native side, installed before the page's own script runs.
// Each request goes out as plain data {id, cmd, args} through one message channel, the same form
// the headless host reads: the core's commands and the window's own (open_url, app_version,
// restart, window_settings, save_window_settings, close_window, keep_window_open, quit,
// bundle_type, update_check, update_install, release_feed). Everything that comes back
// arrives in order through one function: the answer to a request ({id, ok} or {id, error}), an
// update install's progress ({id, progress}, always before its answer), and events
// ({event, payload}).
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.brimtrace;
  const listeners = new Map();
  const waiting = new Map(); // id -> {resolve, reject, onProgress}
  let lastId = 0;

  // Resolves with the answer's value; rejects with the error text itself, so that the page can
  // show it as it is.
  const request = (cmd, args = {}, onProgress = null) =>
    new Promise((resolve, reject) => {
      lastId += 1;
      const id = lastId;
      waiting.set(id, { resolve, reject, onProgress });
      try {
        channel.postMessage({ id, cmd, args });
      } catch (error) {
        waiting.delete(id);
        reject(error instanceof Error ? error.message : String(error));
      }
    });

  const bridge = {
    // Resolves with the command's result, rejects with its error text.
    invoke(cmd, args = {}) {
      return request(String(cmd), args ?? {});
    },
    // Calls `callback` with each event's payload; returns a function that stops listening.
    listen(event, callback) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      return () => listeners.get(event).delete(callback);
    },
    openUrl(url) {
      return request('open_url', { url: String(url) }).then(() => undefined);
    },
    // The running version, from the program itself.
    appVersion() {
      return request('app_version');
    },
    restart() {
      return request('restart').then(() => undefined);
    },
    // The installation's package kind ("deb"), or null when it is not a package.
    bundleType() {
      return request('bundle_type');
    },
    // The update the updater offers ({version, currentVersion, notes, pubDate}), or null.
    checkUpdate() {
      return request('update_check');
    },
    // Downloads and installs the offer of the last check. `onEvent` receives each progress event
    // ({event: "Started", data: {contentLength?}}, {event: "Progress", data: {chunkLength}},
    // {event: "Finished"}) before the promise settles.
    downloadAndInstall(onEvent) {
      return request('update_install', {}, onEvent).then(() => undefined);
    },
    // The release feed as the server answered it: {status, body}, read past every cache.
    releaseFeed() {
      return request('release_feed');
    },
  };

  // A failing page handler must not stop the messages behind it.
  const guarded = (callback, value) => {
    try {
      callback(value);
    } catch (error) {
      console.error(error);
    }
  };

  const deliver = (message) => {
    if ('event' in message) {
      for (const callback of [...(listeners.get(message.event) ?? [])]) guarded(callback, message.payload);
      return;
    }
    const request = waiting.get(message.id);
    if (!request) return; // asked by a page that has since been reloaded
    if ('progress' in message) {
      if (request.onProgress) guarded(request.onProgress, message.progress);
      return;
    }
    waiting.delete(message.id);
    if ('error' in message) request.reject(message.error);
    else request.resolve(message.ok);
  };

  // The native side delivers a batch of messages at a time, as the JSON text of an array.
  const dispatch = (messagesJson) => {
    for (const message of JSON.parse(messagesJson)) deliver(message);
  };

  Object.defineProperty(window, 'brimtrace', { value: Object.freeze(bridge) });
  Object.defineProperty(window, '__brimtraceDispatch', { value: dispatch });
})();
