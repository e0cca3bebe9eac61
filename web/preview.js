'use strict';

// Label previews on the job cards and the job detail view. Kept apart from app.js: it only reads
// the cards that app.js draws (`view.cards`, the job list's id -> {job, element}) and reaches the
// core through the same `call`. Labels are drawn in a worker (preview-worker.js); the job's bytes
// come from the core's `job_payload`.

const previews = (() => {
  const CARD_CACHE_LIMIT = 200; // one per listed job

  // Job id -> Promise of {kind, count, image, error}: each card's preview is drawn once.
  const cardCache = new Map();
  const timings = []; // ms from a card appearing to its picture being on screen (for benchmarks)
  let worker = null;
  let rendererLoadMs = null;
  let lastRequest = 0;
  const waiting = new Map(); // request id -> {resolve, reject}

  function ensureWorker() {
    if (worker) return worker;
    worker = new Worker('preview-worker.js');
    worker.onmessage = ({ data }) => {
      if (data.loadMs != null) rendererLoadMs = data.loadMs;
      const request = waiting.get(data.id);
      if (!request) return;
      waiting.delete(data.id);
      if (data.error) request.reject(new Error(data.error));
      else request.resolve(data.images);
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

  function drawLabels(zpl, labels) {
    return new Promise((resolve, reject) => {
      lastRequest += 1;
      waiting.set(lastRequest, { resolve, reject });
      ensureWorker().postMessage({ id: lastRequest, zpl, labels });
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
    const [image] = await drawLabels(loaded.text, 1);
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

  const decorated = new WeakSet();
  let observer = null;

  function jobOfElement(element) {
    for (const [, card] of view.cards) if (card.element === element) return card.job;
    return null;
  }

  async function showCardPreview(element, appearedAt) {
    const job = jobOfElement(element);
    const slot = element.querySelector('.label-preview');
    if (!job || !slot || slot.dataset.state) return;
    slot.dataset.state = 'loading';
    const preview = await previewOf(job);
    if (preview.kind === 'zpl') {
      const image = document.createElement('img');
      image.alt = 'First label';
      image.src = `data:image/png;base64,${preview.image}`;
      await image.decode().catch(() => undefined);
      slot.replaceChildren(image);
      const more = moreLabelsText(preview.count);
      if (more) {
        const note = document.createElement('span');
        note.className = 'more-labels';
        note.textContent = more;
        slot.append(note);
      }
      slot.dataset.state = 'drawn';
      timings.push(performance.now() - appearedAt);
    } else if (preview.kind === 'failed') {
      slot.textContent = unavailableText(preview.error);
      slot.dataset.state = 'failed';
    } else {
      // PDFs and other printer languages show their name and size only.
      slot.remove();
      element.classList.remove('has-preview');
    }
  }

  function decorate(element) {
    if (decorated.has(element)) return;
    decorated.add(element);
    const job = jobOfElement(element);
    if (!job || !(job.bytes > 0)) return;
    element.classList.add('openable', 'has-preview');
    element.tabIndex = 0;
    // Last in the card, so that the card's text still reads from its top line; placed by CSS.
    const slot = document.createElement('div');
    slot.className = 'label-preview';
    element.append(slot);
    observer.observe(element);
  }

  function decorateAll() {
    for (const [, card] of view.cards) decorate(card.element);
    // Previews of jobs that left the list are not kept.
    for (const id of cardCache.keys()) if (!view.cards.has(id)) cardCache.delete(id);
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
          if (!entry.isIntersecting) continue;
          observer.unobserve(entry.target);
          showCardPreview(entry.target, now);
        }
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

  return { start, figures: () => ({ rendererLoadMs, timings: [...timings] }) };
})();

previews.start();
