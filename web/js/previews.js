// Label previews on the job cards and the job detail view: what they show is page state
// (`state.previews`, `state.detail`), written here only and drawn by the render. Labels are drawn
// in a worker (preview-worker.js); a job's bytes come from the core's `job_payload`.

import {
  PREVIEW,
  bytesToText,
  decodeBase64,
  detailMoreText,
  drawnLabels,
  findLabels,
  firstTextField,
  jobKind,
  jobTextExcerpt,
  looksLikePdf,
  unavailableText,
} from './label-rules.js';
import { errorText } from './text.js';

// A card's picture is 76 px wide; its thumbnail has as many dots as the screen shows there (twice
// as many on a high-density screen), and no more: each listed card keeps one.
const CARD_PICTURE_WIDTH = 76;
function thumbnailWidth() {
  return Math.round(CARD_PICTURE_WIDTH * Math.min(2, Math.max(1, window.devicePixelRatio || 1)));
}
// The renderer's memory (a WebAssembly heap that only grows) goes back once it has been idle this
// long: the worker ends, and the instance with it. Drawn cards keep their small pictures, and the
// next drawing loads the renderer again.
const WORKER_IDLE_MS = 20 * 1000;
// Drawing waits until the list has been still this long: during a burst of jobs the page's own
// work (and the capture's) comes first, and only the cards still in view afterwards are drawn.
const QUIET_MS = 80;

// The label renderer in its worker: one request at a time per drawing, ended when idle.
function createLabelWorker(figures) {
  let worker = null;
  let lastRequest = 0;
  const waiting = new Map(); // request id -> {resolve, reject}
  let idleTimer = null;

  function endWhenIdle() {
    clearTimeout(idleTimer);
    idleTimer = null;
    if (waiting.size > 0 || !worker) return;
    idleTimer = setTimeout(() => {
      if (waiting.size > 0 || !worker) return;
      worker.terminate();
      worker = null;
    }, WORKER_IDLE_MS);
  }

  function ensureWorker() {
    if (worker) return worker;
    worker = new Worker(new URL('./preview-worker.js', import.meta.url), { type: 'module' });
    worker.onmessage = ({ data }) => {
      if (data.loadMs != null) figures.rendererLoadMs = data.loadMs;
      if (data.drawMs != null) figures.drawTimes.push(data.drawMs);
      const request = waiting.get(data.id);
      if (!request) return;
      waiting.delete(data.id);
      if (data.error) request.reject(new Error(data.error));
      else request.resolve(data.images);
      endWhenIdle();
    };
    worker.onerror = (event) => {
      event.preventDefault();
      const reason = event.message || 'the label renderer could not start';
      for (const request of waiting.values()) request.reject(new Error(reason));
      waiting.clear();
      worker = null; // the next request tries a fresh one
    };
    return worker;
  }

  function draw(zpl, labels, width = 0) {
    return new Promise((resolve, reject) => {
      lastRequest += 1;
      waiting.set(lastRequest, { resolve, reject });
      clearTimeout(idleTimer);
      ensureWorker().postMessage({ id: lastRequest, zpl, labels, width });
    });
  }

  return { draw, running: () => worker !== null };
}

// The writer of `state.previews` and `state.detail`. `call` sends a command.
export function createPreviews(state, render, { call }) {
  // For the benchmark in bench/page_preview: ms from a card appearing to its picture being on
  // screen, and what the worker took.
  const figures = { rendererLoadMs: null, timings: [], drawTimes: [] };
  const renderer = createLabelWorker(figures);
  const drawingCards = new Map(); // job id -> Promise of its card's preview, while it is drawn

  function setPreview(id, preview) {
    state.previews = new Map(state.previews).set(id, preview);
    render();
  }

  async function loadJob(job) {
    const payload = await call('job_payload', { id: job.id });
    const bytes = decodeBase64(payload.data);
    const text = looksLikePdf(bytes) ? '' : bytesToText(bytes);
    return { bytes, text, truncated: payload.truncated, kind: jobKind(bytes, text) };
  }

  // The labels a job prints: blocks of settings alone are not counted (nor drawn).
  function labelCount(text) {
    return drawnLabels(text).length || findLabels(text).length;
  }

  // A card's preview: its first printed label as a small PNG (the only picture a card keeps, and
  // only while the job is listed), the labels' count and the text that names the job.
  async function cardPreview(job) {
    const loaded = await loadJob(job);
    if (loaded.kind !== 'zpl') return { kind: loaded.kind };
    const title = firstTextField(loaded.text);
    const count = labelCount(loaded.text);
    const [image] = await renderer.draw(loaded.text, 1, thumbnailWidth());
    return { kind: 'zpl', count, image, title };
  }

  // Each card is drawn once: its preview then lives in `state.previews`.
  function previewOf(job) {
    if (!drawingCards.has(job.id)) {
      const drawing = cardPreview(job)
        .catch((error) => ({ kind: 'failed', error: errorText(error) }))
        .finally(() => drawingCards.delete(job.id));
      drawingCards.set(job.id, drawing);
    }
    return drawingCards.get(job.id);
  }

  // Cards in view that still wait for their picture (job id -> when they came into view). One
  // card is drawn at a time, the one that came into view last: a card scrolled past before its
  // turn is not drawn until it comes back, so a burst of new jobs or a fast scroll never queues
  // up work for cards nobody sees.
  const inView = new Map();
  const jobsById = new Map();
  let drawing = false;
  let lastListChange = 0;
  let quietTimer = null;

  async function drawNext() {
    if (drawing || inView.size === 0) return;
    const quietFor = performance.now() - lastListChange;
    if (quietFor < QUIET_MS) {
      clearTimeout(quietTimer);
      quietTimer = setTimeout(drawNext, QUIET_MS - quietFor);
      return;
    }
    const [id, appearedAt] = [...inView].reduce((a, b) => (b[1] > a[1] ? b : a));
    inView.delete(id);
    const job = jobsById.get(id);
    if (!job || state.previews.has(id)) return drawNext();
    drawing = true;
    try {
      setPreview(id, { kind: 'loading' });
      setPreview(id, await previewOf(job));
      // On screen once the render has run and the next frame is painted.
      if (state.previews.get(id).kind === 'zpl') requestAnimationFrame(() => figures.timings.push(performance.now() - appearedAt));
    } finally {
      drawing = false;
      drawNext();
    }
  }

  // The render's report of the jobs whose cards are on show.
  function listChanged(jobs) {
    lastListChange = performance.now();
    jobsById.clear();
    for (const job of jobs) jobsById.set(job.id, job);
    for (const id of inView.keys()) if (!jobsById.has(id)) inView.delete(id);
    // Previews of jobs that left the list are not kept.
    const kept = new Map([...state.previews].filter(([id]) => jobsById.has(id)));
    // Nothing on show changes, so no render: the cards of those jobs are gone.
    if (kept.size !== state.previews.size) state.previews = kept;
  }

  function cardsInView(entries) {
    const now = performance.now();
    for (const [id, visible] of entries) {
      if (visible && !state.previews.has(id)) inView.set(id, now);
      else inView.delete(id);
    }
    drawNext();
  }

  // ---- Detail view: {job, title, note, text, more, labels: null | 'drawing' | [png] | {error},
  // copied}. Its full-size pictures are dropped with it when it closes.

  function showDetail(job, changes) {
    if (state.detail?.job !== job) return; // closed, or another job opened meanwhile
    state.detail = { ...state.detail, ...changes };
    render();
  }

  async function open(job) {
    state.detail = { job, title: '', note: '', text: '', more: '', labels: null, copied: false };
    render();
    if (!(job.bytes > 0)) {
      showDetail(job, { note: 'This job has no bytes.' });
      return;
    }
    let loaded;
    try {
      loaded = await loadJob(job);
    } catch (error) {
      showDetail(job, { note: unavailableText(errorText(error)) });
      return;
    }
    if (loaded.kind === 'pdf') {
      showDetail(job, { note: `PDF document · ${new Intl.NumberFormat().format(Number(job.bytes))} bytes · no preview` });
      return;
    }
    const excerpt = jobTextExcerpt(loaded.bytes);
    const note = excerpt.cut || loaded.truncated ? 'The text shown is the start of the job.' : '';
    if (loaded.kind !== 'zpl') {
      showDetail(job, { text: excerpt.text, note });
      return;
    }
    const count = labelCount(loaded.text);
    const shown = Math.min(count, PREVIEW.maxDetailLabels);
    const title = firstTextField(loaded.text);
    showDetail(job, { title, text: excerpt.text, note, more: detailMoreText(count, shown), labels: 'drawing' });
    try {
      showDetail(job, { labels: await renderer.draw(loaded.text, shown) });
    } catch (error) {
      showDetail(job, { labels: { error: errorText(error) } });
    }
  }

  function close() {
    if (!state.detail) return;
    state.detail = null;
    render();
  }

  async function copyText() {
    const detail = state.detail;
    if (!detail) return;
    try {
      await navigator.clipboard.writeText(detail.text);
    } catch {
      // The clipboard API may be refused outside a secure context; a selection still copies.
      const area = document.createElement('textarea');
      area.value = detail.text;
      document.body.append(area);
      area.select();
      document.execCommand('copy');
      area.remove();
    }
    showDetail(detail.job, { copied: true });
    setTimeout(() => showDetail(detail.job, { copied: false }), 1500);
  }

  return {
    listChanged,
    cardsInView,
    open,
    close,
    copyText,
    figures: () => ({ ...figures, timings: [...figures.timings], drawTimes: [...figures.drawTimes], workerRunning: renderer.running() }),
  };
}
