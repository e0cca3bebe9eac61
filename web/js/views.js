// The page's one render: draws the document from the state and touches only what changed.

import { moreLabelsText, unavailableText } from './label-rules.js';
import {
  EMPTY_JOBS_HTML,
  FORM_TEXT_KEYS,
  canSendAgain,
  captureErrorLine,
  counters,
  forwardPrinterHelp,
  jobCardHtml,
  jobHint,
  jobTitle,
  listChanges,
  pillState,
  printerCandidates,
  printerOptionsHtml,
  sameJob,
} from './rules.js';
import { chosenPrinter } from './settings.js';

const $ = (id) => document.getElementById(id);

export const localFormat = (() => {
  // The same forms as toLocaleTimeString() and toLocaleString(), with the formatters made once.
  const time = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: 'numeric', second: 'numeric' });
  const count = new Intl.NumberFormat();
  return {
    time(capturedAt) {
      const date = new Date(capturedAt);
      return Number.isNaN(date.getTime()) ? date.toLocaleTimeString() : time.format(date);
    },
    count: (bytes) => count.format(Number(bytes)),
  };
})();

// Writes that leave an element alone when it already shows the value, so that a render costs
// the document nothing where nothing changed.
function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

function setProperty(element, name, value) {
  if (element[name] !== value) element[name] = value;
}

function setLine(element, { text, tone }) {
  setText(element, text);
  element.classList.toggle('ready', tone === 'ready');
  element.classList.toggle('error', tone === 'error');
}

// A card's first label: a bitmap drawn on a canvas or, where the worker cannot scale, a PNG.
function pictureOf(image, label) {
  if (typeof image === 'string') {
    const element = document.createElement('img');
    element.alt = label;
    element.src = `data:image/png;base64,${image}`;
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

// What reading a job's barcodes could not do: quiet lines under its barcodes, never an error,
// since the job itself was captured and forwarded.
function notesElement(notes, className) {
  const element = document.createElement('ul');
  element.className = className;
  for (const note of notes) {
    const item = document.createElement('li');
    item.textContent = note; // text: a note may quote what the job carried
    element.append(item);
  }
  return element;
}

// `hooks.listChanged(jobs)` hears which jobs have cards on show, `hooks.cardsInView([[id,
// visible]])` which cards came into or left the list's view.
export function createViews(hooks) {
  const cards = new Map(); // the job cards on show, by job id: {job, element, preview}
  let cardOrder = []; // their job ids, top to bottom
  let printerOptions = $('forwardPrinter').innerHTML;
  let drawn = null; // each part's inputs when it was last drawn
  let focusBeforeDetail = null;

  const cardWatcher = new IntersectionObserver(
    (entries) => hooks.cardsInView(entries.map((entry) => [entry.target.dataset.jobId, entry.isIntersecting])),
    { root: null, rootMargin: '120px 0px' }, // the page scrolls the list
  );

  function drawStatus(state) {
    const pill = pillState(state.status, state.captureError);
    $('status-pill').classList.toggle('live', pill.live);
    $('status-pill').classList.toggle('warn', pill.warn);
    $('status-pill').classList.toggle('error', state.captureError != null);
    setText($('capture-error'), captureErrorLine(state.captureError));
    setText($('status-pill').querySelector('.pill-text'), pill.text);
    const count = counters(state.status, state.jobs);
    setText($('job-count'), String(count.jobs));
    setText($('code-count'), String(count.codes));
    setText($('pending-count'), String(count.pending));
    setText($('job-hint'), jobHint(state.status, state.jobs, state.captureError));
  }

  function dropCard(id) {
    const card = cards.get(id);
    cardWatcher.unobserve(card.element);
    card.element.remove();
    cards.delete(id);
  }

  // Cards for `jobs`, parsed in one go: a burst brings many at once.
  function addCards(jobs) {
    if (jobs.length === 0) return;
    const template = document.createElement('template');
    template.innerHTML = jobs.map((job) => jobCardHtml(job, localFormat)).join('');
    [...template.content.children].forEach((element, i) => {
      const notes = jobs[i].notes ?? [];
      if (notes.length > 0) {
        const under = element.querySelector('.chips') ?? element.querySelector('.job-headline');
        under.after(notesElement(notes, 'job-notes'));
      }
      cards.set(jobs[i].id, { job: jobs[i], element, preview: undefined });
      if (element.querySelector('.label-preview')) cardWatcher.observe(element);
    });
  }

  // Places, moves and removes only the cards whose jobs came, went or moved.
  function drawJobs(state) {
    const list = $('jobs');
    if (state.jobs.length === 0) {
      for (const id of [...cards.keys()]) dropCard(id);
      cardOrder = [];
      list.innerHTML = EMPTY_JOBS_HTML;
      hooks.listChanged([]);
      return;
    }
    if (cards.size === 0) list.textContent = '';
    for (const job of state.jobs) {
      const card = cards.get(job.id);
      if (!card || card.job === job) continue;
      if (sameJob(card.job, job)) {
        card.job = job;
      } else {
        dropCard(job.id);
        cardOrder = cardOrder.filter((id) => id !== job.id);
      }
    }
    const changes = listChanges(cardOrder, state.jobs, (job) => job.id);
    for (const id of changes.remove) dropCard(id);
    addCards(changes.place.map(({ item }) => item).filter((job) => !cards.has(job.id)));
    for (const { item: job, before } of changes.place) {
      list.insertBefore(cards.get(job.id).element, before == null ? null : cards.get(before).element);
    }
    cardOrder = state.jobs.map((job) => job.id);
    hooks.listChanged(state.jobs);
  }

  // Each card's label slot as its preview says: drawing, the first label, a failure, or no slot
  // for jobs that are not labels (PDFs and other printer languages show their name and size).
  function drawPreviews(state) {
    for (const [id, card] of cards) {
      const preview = state.previews.get(id);
      const slot = card.element.querySelector('.label-preview');
      if (!slot || preview === card.preview) continue;
      card.preview = preview;
      if (!preview) {
        slot.replaceChildren();
        delete slot.dataset.state;
      } else if (preview.kind === 'loading') {
        slot.dataset.state = 'loading';
      } else if (preview.kind === 'zpl') {
        slot.replaceChildren(pictureOf(preview.image, 'First label'));
        setText(card.element.querySelector('.job-title'), jobTitle(card.job, preview.title));
        const more = moreLabelsText(preview.count);
        if (more) {
          const note = document.createElement('span');
          note.className = 'more-labels';
          note.textContent = more;
          slot.append(note);
        }
        slot.dataset.state = 'drawn';
      } else if (preview.kind === 'failed') {
        slot.textContent = unavailableText(preview.error);
        slot.dataset.state = 'failed';
        if (!canSendAgain(card.job, preview)) card.element.querySelector('.send-again')?.remove();
      } else {
        slot.remove();
        card.element.classList.remove('has-preview');
        cardWatcher.unobserve(card.element);
      }
    }
  }

  function drawPrinters(state) {
    const choice = $('forwardPrinter');
    const candidates = printerCandidates(state.printers);
    const options = printerOptionsHtml(candidates);
    if (options !== printerOptions) {
      choice.innerHTML = options;
      printerOptions = options;
    }
    const chosen = chosenPrinter(state.form, state.settings, candidates);
    setProperty(choice, 'value', chosen ? chosen.name : '');
    setText($('forward-printer-help'), forwardPrinterHelp(chosen, candidates, state.settings?.forwardPrinter));
    setProperty($('install-printer'), 'disabled', state.installingPrinter || candidates.length === 0);
    setProperty($('remove-printer'), 'disabled', state.removingPrinter || !state.printerStatus?.installed);
  }

  // The user's own edits are in the state already, so only a change from elsewhere (settings
  // filled in, a printer's address) writes to a field.
  function drawForm(state) {
    setProperty($('mode'), 'value', state.form.mode);
    for (const key of FORM_TEXT_KEYS) setProperty($(key), 'value', state.form[key]);
    setProperty($('autoUpload'), 'checked', state.form.autoUpload);
  }

  function drawDetail(state) {
    const element = $('job-detail');
    const detail = state.detail;
    if (!detail) {
      if (!element.hidden) {
        element.hidden = true;
        element.querySelector('.detail-labels').replaceChildren();
        focusBeforeDetail?.focus();
      }
      return;
    }
    const { job } = detail;
    const opening = element.hidden;
    if (opening) focusBeforeDetail = document.activeElement;
    element.hidden = false;
    setText(element.querySelector('.detail-title'), jobTitle(job, detail.title));
    const facts = element.querySelector('.detail-facts');
    facts.replaceChildren();
    const fact = (term, value, tone) => {
      const dt = document.createElement('dt');
      dt.textContent = term;
      const dd = document.createElement('dd');
      dd.textContent = value;
      if (tone) dd.className = tone;
      facts.append(dt, dd);
    };
    fact('Source', `${job.source} · ${job.label}`); // the route and the sender's address or file
    fact('Captured', new Date(job.capturedAt).toLocaleString());
    fact('Size', `${new Intl.NumberFormat().format(Number(job.bytes))} bytes`);
    fact('Forwarding', job.forwarded ? 'forwarded' : 'not forwarded', job.forwarded ? 'ready' : null);
    if (job.error) fact('Error', job.error, 'error');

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
    element.querySelector('.detail-notes')?.remove();
    if ((job.notes ?? []).length > 0) codes.after(notesElement(job.notes, 'job-notes detail-notes'));

    setText(element.querySelector('.detail-note'), detail.note);
    setText(element.querySelector('.detail-more'), detail.more);
    setText(element.querySelector('.detail-text'), detail.text); // text: the job's text is never markup
    setText(element.querySelector('.detail-copy'), detail.copied ? 'Copied' : 'Copy text');
    const labels = element.querySelector('.detail-labels');
    if (detail.labels === null) {
      labels.replaceChildren();
    } else if (detail.labels === 'drawing') {
      const placeholder = document.createElement('p');
      placeholder.className = 'help';
      placeholder.textContent = 'Drawing labels…';
      labels.replaceChildren(placeholder);
    } else if (Array.isArray(detail.labels)) {
      labels.replaceChildren(
        ...detail.labels.map((png, i) => {
          const image = document.createElement('img');
          image.alt = `Label ${i + 1}`;
          image.src = `data:image/png;base64,${png}`;
          return image;
        }),
      );
    } else {
      labels.textContent = unavailableText(detail.labels.error);
    }
    if (opening) element.querySelector('.detail-close').focus();
  }

  // Apart from the rest of the detail view, which a new preview elsewhere must not redraw.
  function drawDetailSendAgain(state) {
    const job = state.detail?.job;
    setProperty($('job-detail').querySelector('.detail-send-again'), 'hidden', !job || !canSendAgain(job, state.previews.get(job.id)));
  }

  function drawLines(state) {
    setLine($('virtual-printer-state'), state.printerLine);
    setText($('login-state'), state.account.text);
    const { account } = state;
    setProperty($('login-details'), 'hidden', !account.code && !account.url);
    setText($('login-url'), account.url);
    setText($('login-code'), account.code);
    setText($('login-note'), account.note);
    setText($('copy-login-url'), account.copied === 'url' ? 'Copied' : 'Copy address');
    setText($('copy-login-code'), account.copied === 'code' ? 'Copied' : 'Copy code');
    setText($('capture-action-state'), state.actionFailure);
    setProperty($('sync'), 'disabled', state.account.syncing);
  }

  function drawUpdate({ update }) {
    setText($('version-label'), update.label);
    setText($('update-state'), update.text);
    setProperty($('check-update'), 'disabled', update.checking);
    const install = $('install-update');
    setProperty(install, 'hidden', update.install == null);
    if (update.install != null) setText(install, update.install);
    setProperty(install, 'disabled', update.installing);
    const progress = $('update-progress');
    setProperty(progress, 'hidden', update.progress == null);
    if (update.progress != null) setProperty(progress.querySelector('.bar').style, 'width', `${update.progress}%`);
  }

  // The window's own controls, and its question before closing while capturing.
  function drawWindow(state) {
    const keep = $('keepCapturing');
    setProperty(keep, 'disabled', state.windowSettings == null);
    setProperty(keep, 'checked', state.windowSettings?.keepCapturingWhenClosed === true);
    const confirm = $('close-confirm');
    const opening = confirm.hidden && state.closeAsked;
    setProperty(confirm, 'hidden', !state.closeAsked);
    if (opening) $('close-keep-open').focus();
  }

  // The parts of the page with the state each shows. A part is drawn again only when that state
  // changed since it was last drawn; the small ones are cheap enough to draw every time.
  const parts = [
    { inputs: (s) => [s.status, s.captureError, s.jobs], draw: drawStatus },
    { inputs: (s) => [s.jobs], draw: drawJobs },
    { inputs: (s) => [s.jobs, s.previews], draw: drawPreviews },
    { inputs: (s) => [s.printers, s.printerStatus, s.installingPrinter, s.removingPrinter, s.form, s.settings], draw: drawPrinters },
    { inputs: (s) => [s.form], draw: drawForm },
    { inputs: (s) => [s.detail], draw: drawDetail },
    { inputs: (s) => [s.detail, s.previews], draw: drawDetailSendAgain },
    { inputs: () => [], draw: drawLines, always: true },
    { inputs: () => [], draw: drawUpdate, always: true },
    { inputs: () => [], draw: drawWindow, always: true },
  ];

  function render(state) {
    drawn ??= parts.map(() => null);
    parts.forEach((part, i) => {
      const inputs = part.inputs(state);
      if (!part.always && drawn[i] && inputs.every((value, j) => Object.is(value, drawn[i][j]))) return;
      part.draw(state);
      drawn[i] = inputs;
    });
  }

  return { render };
}
