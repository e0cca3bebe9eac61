'use strict';

// Label previews on the job cards and the job detail view. Kept apart from app.js: it only reads
// the cards that app.js draws (`view.cards`, the job list's id -> {job, element}) and reaches the
// core through the same `call`. Labels are drawn in a worker (preview-worker.js); the job's bytes
// come from the core's `job_payload`.

const previews = (() => {
  const CARD_CACHE_LIMIT = 200; // one per listed job
  const THUMBNAIL_WIDTH = 152; // twice the card's picture width, for sharp high-density screens
  // The renderer's memory (a WebAssembly heap that only grows) goes back once it has been idle
  // this long; drawn cards keep their pictures, and the next drawing loads it again.
  const WORKER_IDLE_MS = 60 * 1000;

  // Job id -> Promise of {kind, count, image, error}: each card's preview is drawn once.
  const cardCache = new Map();
  const timings = []; // ms from a card appearing to its picture being on screen (for benchmarks)
  const drawTimes = []; // ms the worker took per drawing
  let worker = null;
  let rendererLoadMs = null;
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
    worker = new Worker('preview-worker.js');
    worker.onmessage = ({ data }) => {
      if (data.loadMs != null) rendererLoadMs = data.loadMs;
      if (data.drawMs != null) drawTimes.push(data.drawMs);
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

  function drawLabels(zpl, labels, width = 0) {
    return new Promise((resolve, reject) => {
      lastRequest += 1;
      waiting.set(lastRequest, { resolve, reject });
      clearTimeout(idleTimer);
      ensureWorker().postMessage({ id: lastRequest, zpl, labels, width });
    });
  }

  const reasonOf = (error) => (error instanceof Error ? error.message : String(error));

  async function loadJob(job) {
    const payload = await call('job_payload', { id: job.id });
    const bytes = decodeBase64(payload.data);
    const text = looksLikePdf(bytes) ? '' : bytesToText(bytes);
    return { bytes, text, truncated: payload.truncated, kind: jobKind(bytes, text) };
  }

  async function cardPreview(job) {
    const loaded = await loadJob(job);
    if (loaded.kind !== 'zpl') return { kind: loaded.kind };
    const count = findLabels(loaded.text).length;
    const [image] = await drawLabels(loaded.text, 1, THUMBNAIL_WIDTH);
    return { kind: 'zpl', count, image };
  }

  function previewOf(job) {
    if (!cardCache.has(job.id)) {
      const drawn = cardPreview(job).catch((error) => ({ kind: 'failed', error: reasonOf(error) }));
      cardCache.set(job.id, drawn);
      if (cardCache.size > CARD_CACHE_LIMIT) cardCache.delete(cardCache.keys().next().value);
    }
    return cardCache.get(job.id);
  }

  // ---- Cards.

  // A thumbnail comes as a bitmap (drawn on a canvas, kept for the card's next element) or, where
  // the worker cannot scale, as a PNG.
  async function pictureOf(image, label) {
    if (typeof image === 'string') {
      const element = document.createElement('img');
      element.alt = label;
      element.src = `data:image/png;base64,${image}`;
      await element.decode().catch(() => undefined);
      return element;
    }
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', label);
    canvas.getContext('2d').drawImage(image, 0, 0);
    return canvas;
  }

  const decorated = new WeakSet();
  let observer = null;

  // Card element -> its job, refreshed whenever the list changes: a lookup per card must not
  // walk the whole list (a burst of jobs changes the list many times a second).
  let elementJobs = new WeakMap();

  function jobOfElement(element) {
    return elementJobs.get(element) ?? null;
  }

  async function showCardPreview(element, appearedAt) {
    const job = jobOfElement(element);
    const slot = element.querySelector('.label-preview');
    if (!job || !slot || slot.dataset.state) return;
    slot.dataset.state = 'loading';
    const preview = await previewOf(job);
    if (preview.kind === 'zpl') {
      const picture = await pictureOf(preview.image, 'First label');
      slot.replaceChildren(picture);
      if (picture.tagName === 'CANVAS' && preview.image !== picture) {
        // The card's canvas holds the pixels now; a new element for this job copies from it.
        preview.image.close?.();
        preview.image = picture;
      }
      const more = moreLabelsText(preview.count);
      if (more) {
        const note = document.createElement('span');
        note.className = 'more-labels';
        note.textContent = more;
        slot.append(note);
      }
      slot.dataset.state = 'drawn';
      // On screen once the next frame is painted.
      requestAnimationFrame(() => timings.push(performance.now() - appearedAt));
    } else if (preview.kind === 'failed') {
      slot.textContent = unavailableText(preview.error);
      slot.dataset.state = 'failed';
    } else {
      // PDFs and other printer languages show their name and size only.
      slot.remove();
      element.classList.remove('has-preview');
    }
  }

  // Cards in view that still wait for their picture, with when they came into view. One card is
  // drawn at a time, the one that came into view last: a card scrolled past before its turn is
  // not drawn until it comes back, so a burst of new jobs or a fast scroll never queues up work
  // for cards nobody sees.
  const inView = new Map();
  let drawing = false;
  // Drawing waits until the list has been still this long: during a burst of jobs the page's own
  // work (and the capture's) comes first, and only the cards still in view afterwards are drawn.
  const QUIET_MS = 80;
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
    const [element, appearedAt] = [...inView].reduce((a, b) => (b[1] > a[1] ? b : a));
    inView.delete(element);
    observer.unobserve(element);
    drawing = true;
    try {
      await showCardPreview(element, appearedAt);
    } finally {
      drawing = false;
      drawNext();
    }
  }

  function decorate(element) {
    if (decorated.has(element)) return;
    decorated.add(element);
    const job = jobOfElement(element);
    if (!job) return;
    element.classList.add('openable');
    element.tabIndex = 0;
    if (!(job.bytes > 0)) return; // a route's failure record: details, but no picture
    element.classList.add('has-preview');
    // Last in the card, so that the card's text still reads from its top line; placed by CSS.
    const slot = document.createElement('div');
    slot.className = 'label-preview';
    element.append(slot);
    observer.observe(element);
  }

  function decorateAll() {
    lastListChange = performance.now();
    elementJobs = new WeakMap();
    for (const [, card] of view.cards) elementJobs.set(card.element, card.job);
    for (const [, card] of view.cards) decorate(card.element);
    for (const element of inView.keys()) if (!element.isConnected) inView.delete(element);
    // Previews of jobs that left the list are not kept.
    for (const [id, preview] of cardCache) {
      if (view.cards.has(id)) continue;
      cardCache.delete(id);
      preview.then((drawn) => drawn.image?.close?.()); // a canvas has no close: it just goes
    }
  }

  // ---- Detail view.

  let lastFocus = null;
  let openJobId = null;

  const detail = () => document.getElementById('job-detail');

  function closeDetail() {
    const element = detail();
    if (element.hidden) return;
    element.hidden = true;
    openJobId = null;
    element.querySelector('.detail-labels').replaceChildren();
    if (lastFocus) lastFocus.focus();
  }

  function fact(list, term, value, tone) {
    const dt = document.createElement('dt');
    dt.textContent = term;
    const dd = document.createElement('dd');
    dd.textContent = value;
    if (tone) dd.className = tone;
    list.append(dt, dd);
  }

  async function openDetail(job) {
    const element = detail();
    lastFocus = document.activeElement;
    openJobId = job.id;
    element.hidden = false;
    element.querySelector('.detail-title').textContent = `${job.source} · ${job.label}`;
    const facts = element.querySelector('.detail-facts');
    facts.replaceChildren();
    fact(facts, 'Source', job.source);
    fact(facts, 'Captured', new Date(job.capturedAt).toLocaleString());
    fact(facts, 'Size', `${new Intl.NumberFormat().format(Number(job.bytes))} bytes`);
    fact(facts, 'Forwarding', job.forwarded ? 'forwarded' : 'not forwarded', job.forwarded ? 'ready' : null);
    if (job.error) fact(facts, 'Error', job.error, 'error');

    const codes = element.querySelector('.detail-codes');
    codes.replaceChildren(
      ...(job.barcodes ?? []).map((barcode) => {
        const chip = document.createElement('span');
        chip.className = 'chip';
        chip.textContent = `${barcode.format} · ${barcode.value}`;
        return chip;
      }),
    );
    if (codes.childElementCount === 0) codes.textContent = 'No supported barcode command detected';

    const labels = element.querySelector('.detail-labels');
    const more = element.querySelector('.detail-more');
    const text = element.querySelector('.detail-text');
    const note = element.querySelector('.detail-note');
    labels.replaceChildren();
    more.textContent = '';
    text.textContent = '';
    note.textContent = '';
    element.querySelector('.detail-close').focus();

    if (!(job.bytes > 0)) {
      note.textContent = 'This job has no bytes.';
      return;
    }
    let loaded;
    try {
      loaded = await loadJob(job);
    } catch (error) {
      if (openJobId === job.id) note.textContent = unavailableText(reasonOf(error));
      return;
    }
    if (openJobId !== job.id) return;
    if (loaded.kind === 'pdf') {
      note.textContent = `PDF document · ${new Intl.NumberFormat().format(Number(job.bytes))} bytes · no preview`;
      text.textContent = '';
      return;
    }
    const excerpt = jobTextExcerpt(loaded.bytes);
    text.textContent = excerpt.text; // textContent: the job's text is never markup
    if (excerpt.cut || loaded.truncated) note.textContent = 'The text shown is the start of the job.';
    if (loaded.kind !== 'zpl') return;

    const count = findLabels(loaded.text).length;
    const shown = Math.min(count, PREVIEW.maxDetailLabels);
    more.textContent = detailMoreText(count, shown);
    const placeholder = document.createElement('p');
    placeholder.className = 'help';
    placeholder.textContent = 'Drawing labels…';
    labels.replaceChildren(placeholder);
    try {
      const images = await drawLabels(loaded.text, shown);
      if (openJobId !== job.id) return;
      labels.replaceChildren(
        ...images.map((png, i) => {
          const image = document.createElement('img');
          image.alt = `Label ${i + 1}`;
          image.src = `data:image/png;base64,${png}`;
          return image;
        }),
      );
    } catch (error) {
      if (openJobId === job.id) labels.textContent = unavailableText(reasonOf(error));
    }
  }

  async function copyText() {
    const element = detail();
    const text = element.querySelector('.detail-text').textContent;
    const button = element.querySelector('.detail-copy');
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      // The clipboard API may be refused outside a secure context; a selection still copies.
      const area = document.createElement('textarea');
      area.value = text;
      document.body.append(area);
      area.select();
      document.execCommand('copy');
      area.remove();
    }
    button.textContent = 'Copied';
    setTimeout(() => {
      button.textContent = 'Copy text';
    }, 1500);
  }

  function start() {
    const list = document.getElementById('jobs');
    observer = new IntersectionObserver(
      (entries) => {
        const now = performance.now();
        for (const entry of entries) {
          if (entry.isIntersecting) inView.set(entry.target, now);
          else inView.delete(entry.target);
        }
        drawNext();
      },
      { root: list, rootMargin: '120px 0px' },
    );
    new MutationObserver(decorateAll).observe(list, { childList: true });
    decorateAll();

    const openFrom = (target) => {
      const card = target.closest('.job.openable');
      const job = card && jobOfElement(card);
      if (job) openDetail(job);
    };
    list.addEventListener('click', (event) => {
      if (!event.target.closest('a, button')) openFrom(event.target);
    });
    list.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        openFrom(event.target);
      }
    });
    const element = detail();
    element.querySelector('.detail-close').addEventListener('click', closeDetail);
    element.querySelector('.detail-copy').addEventListener('click', copyText);
    element.addEventListener('click', (event) => {
      if (event.target === element) closeDetail();
    });
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') closeDetail();
    });
  }

  return {
    start,
    // For the benchmark in bench/page_preview.
    figures: () => ({ rendererLoadMs, timings: [...timings], drawTimes: [...drawTimes], workerRunning: worker !== null }),
  };
})();

previews.start();
