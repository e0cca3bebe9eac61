'use strict';

// Draws ZPL labels off the page's thread. The renderer (a WebAssembly build of a ZPL renderer,
// built into the program) is loaded on the first request only, so the window never waits for it.
//
// Request: {id, zpl, labels}: draw the first `labels` labels of the job's text.
// Answer: {id, images: [PNG as base64, ...], loadMs} or {id, error: reason}.

importScripts('label-rules.js');

let renderer = null;
let loadMs = null;

function loadRenderer() {
  if (!renderer) {
    renderer = (async () => {
      const started = performance.now();
      importScripts('vendor/zpl-renderer.js');
      const { api } = await self.zpljs.ready;
      loadMs = performance.now() - started;
      return api;
    })();
  }
  return renderer;
}

function reasonOf(error) {
  const text = error instanceof Error ? error.message : String(error);
  return text.trim() === '' ? 'the renderer failed' : text.trim();
}

async function draw({ zpl, labels }) {
  const api = await loadRenderer();
  const prepared = prepareLabels(zpl, labels);
  const images = await api.zplToBase64MultipleAsync(prepared.zpl, prepared.widthMm, prepared.heightMm, prepared.dotsPerMm);
  if (!Array.isArray(images) || images.length === 0) throw new Error('the renderer drew nothing');
  return images.slice(0, labels);
}

// One drawing at a time: the renderer's runtime is single-threaded.
let queue = Promise.resolve();

self.onmessage = ({ data }) => {
  queue = queue.then(async () => {
    try {
      const images = await draw(data);
      self.postMessage({ id: data.id, images, loadMs });
    } catch (error) {
      self.postMessage({ id: data.id, error: reasonOf(error), loadMs });
    }
  });
};
