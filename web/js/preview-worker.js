// Draws ZPL labels off the page's thread. The renderer (a WebAssembly build of a ZPL renderer,
// built into the program) is loaded on the first request only, so the window never waits for it.
//
// Request: {id, zpl, labels, width}: draw the first `labels` labels of the job's text.
// Answer: {id, images, loadMs, drawMs} or {id, error: reason}. Each image is a PNG as base64;
// when `width` is given (a card's thumbnail) and the web view can scale in a worker, a PNG that
// wide: a few kilobytes a card keeps, where a whole label's dots, or a bitmap held beside the
// canvas it is drawn on, would cost the page far more for as long as the job is listed.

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

function encodeBase64(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return globalThis.btoa(binary);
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
  const blob = await canvas.convertToBlob({ type: 'image/png' });
  return encodeBase64(new Uint8Array(await blob.arrayBuffer()));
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
      self.postMessage({ id: data.id, images, loadMs, drawMs: performance.now() - started });
    } catch (error) {
      self.postMessage({ id: data.id, error: reasonOf(error), loadMs });
    }
  });
};
