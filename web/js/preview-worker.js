// Draws ZPL labels off the page's thread. The renderer (a WebAssembly build of a ZPL renderer,
// built into the program) is loaded on the first request only, so the window never waits for it.
//
// Request: {id, zpl, labels, width}: draw the first `labels` labels of the job's text.
// Answer: {id, images, loadMs, drawMs} or {id, error: reason}. Each image is a PNG as base64, or,
// when `width` is given and the web view can scale in a worker, an ImageBitmap that wide: a
// card's thumbnail needs neither a whole label's dots nor another PNG round trip.

import { decodeBase64, prepareLabels } from './label-rules.js';
import { errorText } from './text.js';

let renderer = null;
let loadMs = null;

function loadRenderer() {
  if (!renderer) {
    renderer = (async () => {
      const started = performance.now();
      const { ready } = await import('../vendor/zpl-renderer.js');
      const { api } = await ready;
      loadMs = performance.now() - started;
      return api;
    })();
  }
  return renderer;
}

function reasonOf(error) {
  return errorText(error).trim() || 'the renderer failed';
}

// A smaller copy of a drawn label; the label itself when this web view cannot scale in a worker.
async function scaled(png, width) {
  if (!width || typeof OffscreenCanvas !== 'function' || typeof createImageBitmap !== 'function') return png;
  const bitmap = await createImageBitmap(new Blob([decodeBase64(png)], { type: 'image/png' }));
  const height = Math.max(1, Math.round((bitmap.height * width) / bitmap.width));
  const canvas = new OffscreenCanvas(width, height);
  const context = canvas.getContext('2d');
  context.imageSmoothingQuality = 'high';
  context.drawImage(bitmap, 0, 0, width, height);
  bitmap.close();
  return canvas.transferToImageBitmap();
}

async function draw({ zpl, labels, width }) {
  const api = await loadRenderer();
  const prepared = prepareLabels(zpl, labels);
  const images = await api.zplToBase64MultipleAsync(prepared.zpl, prepared.widthMm, prepared.heightMm, prepared.dotsPerMm);
  if (!Array.isArray(images) || images.length === 0) throw new Error('the renderer drew nothing');
  return Promise.all(images.slice(0, labels).map((png) => scaled(png, width)));
}

// One drawing at a time: the renderer's runtime is single-threaded.
let queue = Promise.resolve();

self.onmessage = ({ data }) => {
  queue = queue.then(async () => {
    try {
      const started = performance.now();
      const images = await draw(data);
      const bitmaps = images.filter((image) => typeof image !== 'string');
      self.postMessage({ id: data.id, images, loadMs, drawMs: performance.now() - started }, bitmaps);
    } catch (error) {
      self.postMessage({ id: data.id, error: reasonOf(error), loadMs });
    }
  });
};
