'use strict';

// The window page, in three parts:
//   1. the rules: pure functions with no document, which Node's test runner loads from this same
//      file (see the end);
//   2. the page's one state object and its one render, which draws the document from the state
//      and touches only what changed;
//   3. the handlers, which reach the core through `call()`, change the state and render.

// ---------------------------------------------------------------------------------------------
// 1. Rules.

const MAX_JOBS = 200;
const STATUS_REFRESH_MS = 5000;
const FORM_TEXT_KEYS = ['listenAddr', 'forwardAddr', 'spoolDir', 'apiBaseUrl', 'issuer', 'clientId', 'stationId'];

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#039;' };

// Every core text that goes into markup passes through here.
function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

function codeCount(jobs) {
  return jobs.reduce((total, job) => total + (job.barcodes?.length ?? 0), 0);
}

function counters(status, jobs) {
  return {
    jobs: status ? status.jobs : jobs.length,
    codes: codeCount(jobs),
    pending: status ? status.pending : 0,
  };
}

function pillState(status, captureError) {
  if (captureError != null) return { text: 'Capture error', live: false };
  if (!status) return { text: 'Loading', live: false };
  if (status.running) return { text: `Capturing · ${status.mode}`, live: true };
  return { text: 'Stopped', live: false };
}

function jobHint(status, jobs, captureError) {
  if (captureError != null) return `Capture unavailable: ${captureError}`;
  if (jobs.length > 0) return `${jobs.length} retained locally`;
  if (status?.running) return 'Ready for print jobs';
  return 'Capture stopped';
}

function barcodeHeadline(count) {
  if (count === 0) return { text: 'No supported barcode command detected', warning: true };
  return { text: `${count} barcode${count === 1 ? '' : 's'} detected`, warning: false };
}

// Captured jobs (`arrived`, in the order the core announced them) applied to the job list and the
// last status without asking the core: the newest first, no job twice, at most MAX_JOBS. The core
// keeps every new job (at most MAX_JOBS) and queued one scan per barcode, so the counters move
// with them; a job already listed only moves to the top. The 5-second status refresh corrects
// any drift.
function applyCaptureJobs(jobs, status, arrived) {
  const newest = [];
  const ids = new Set();
  for (let i = arrived.length - 1; i >= 0; i -= 1) {
    if (ids.has(arrived[i].id)) continue;
    ids.add(arrived[i].id);
    newest.push(arrived[i]);
  }
  const rest = jobs.filter((job) => !ids.has(job.id));
  const merged = newest.concat(rest).slice(0, MAX_JOBS);
  if (!status) return { jobs: merged, status };
  const listed = new Set(jobs.map((job) => job.id));
  const added = newest.filter((job) => !listed.has(job.id));
  return {
    jobs: merged,
    status: {
      ...status,
      jobs: Math.min(status.jobs + added.length, MAX_JOBS),
      pending: status.pending + codeCount(added),
    },
  };
}

// Whether two records of the same job read the same; the core never changes a job once captured,
// so this holds for nearly every job a status refresh brings back.
function sameJob(a, b) {
  return a === b || JSON.stringify(a) === JSON.stringify(b);
}

const EMPTY_JOBS_HTML = '<p class="empty">No jobs captured yet.</p>';

// `format` turns the capture time and the byte count into the viewer's local forms.
function jobCardHtml(job, format) {
  const barcodes = job.barcodes ?? [];
  const headline = barcodeHeadline(barcodes.length);
  const chips = barcodes
    .map((barcode) => `<span class="chip">${escapeHtml(barcode.format)} · ${escapeHtml(barcode.value)}</span>`)
    .join('');
  const error = job.error ? ` · <span class="error">${escapeHtml(job.error)}</span>` : '';
  return (
    '<article class="job">' +
    `<div class="job-top"><span class="job-title">${escapeHtml(job.source)} · ${escapeHtml(job.label)}</span>` +
    `<time>${escapeHtml(format.time(job.capturedAt))}</time></div>` +
    `<div class="job-headline${headline.warning ? ' warning' : ''}">${headline.text}</div>` +
    (chips ? `<div class="chips">${chips}</div>` : '') +
    `<div class="job-foot">${escapeHtml(format.count(job.bytes))} bytes · ${job.forwarded ? 'forwarded' : 'not forwarded'}${error}</div>` +
    '</article>'
  );
}

// How a keyed list goes from the keys it shows (`shown`, in order) to `wanted` items: the keys to
// remove, then the items to place, in order, each before the shown key named (null: at the end).
// Items already shown in the right order are left where they are, so a new job on top of a full
// list is one placement and one removal.
function listChanges(shown, wanted, keyOf) {
  const wantedKeys = new Set(wanted.map(keyOf));
  const remove = shown.filter((key) => !wantedKeys.has(key));
  const kept = shown.filter((key) => wantedKeys.has(key));
  const place = [];
  let next = 0;
  for (const item of wanted) {
    const key = keyOf(item);
    if (kept[next] === key) {
      next += 1;
      continue;
    }
    place.push({ item, before: next < kept.length ? kept[next] : null });
    const later = kept.indexOf(key, next + 1);
    if (later !== -1) kept.splice(later, 1); // a shown item that moves up
  }
  return { remove, place };
}

// The physical printers a user may forward to; the capture printer itself is never one.
function printerCandidates(printers) {
  return printers.filter((printer) => !printer.isVirtual);
}

function printerChoiceText(printer) {
  if (printer.address) return `${printer.name} · ${printer.address}`;
  if (printer.port) return `${printer.name} · ${printer.port}`;
  return printer.name;
}

function printerOptionsHtml(candidates) {
  const empty = candidates.length > 0 ? 'Choose a printer…' : 'No installed printers found';
  return [
    `<option value="">${empty}</option>`,
    ...candidates.map(
      (printer) => `<option value="${escapeHtml(printer.name)}">${escapeHtml(printerChoiceText(printer))}</option>`,
    ),
  ].join('');
}

// `selected` is the chosen candidate or null; `savedName` the settings' forwardPrinter.
function forwardPrinterHelp(selected, candidates, savedName) {
  if (selected?.address) return `Detected RAW network endpoint: ${selected.address}`;
  if (selected) return 'No RAW/TCP address was exposed for this queue. Enter the printer IP:9100 manually.';
  if (savedName && !candidates.some((printer) => printer.name === savedName)) {
    return `Previously selected printer "${savedName}" is not installed or available. Add it in system printer settings, then Refresh printers.`;
  }
  if (candidates.length > 0) return 'Select the physical printer that should receive the original print bytes.';
  return 'No installed CUPS printers were found. Add the physical printer in system settings, then Refresh printers.';
}

// The printer state line for a capture printer status (null when there is none).
function printerStatusLine(status) {
  if (!status) return { text: 'Printer status unavailable.', tone: null };
  return { text: status.detail, tone: status.installed ? 'ready' : null };
}

// What the RAW/TCP destination becomes when the user picks `name` in the printer choice.
function forwardAddrForChoice(printers, name, currentAddr) {
  const printer = printers.find((candidate) => candidate.name === name);
  if (!printer) return currentAddr;
  return printer.address ? printer.address : '';
}

// The settings to save: the last ones received, with the form's keys replaced.
function formValues(settings, form) {
  const values = { ...settings, mode: form.mode, forwardPrinter: form.forwardPrinter };
  for (const key of FORM_TEXT_KEYS) values[key] = String(form[key] ?? '').trim();
  if (typeof form.autoUpload === 'boolean') values.autoUpload = form.autoUpload;
  return values;
}

function loginPollMs(interval) {
  return Math.max(3, Number(interval) || 0) * 1000;
}

function loginUrl(start) {
  return start.verificationUriComplete ? start.verificationUriComplete : start.verificationUri;
}

// What a poll answer does: null changes nothing, else stop polling and show `state`.
function loginOutcome(status) {
  if (status === 'authorized') return { state: 'Signed in to BrimTrace.', clearCode: true };
  if (status === 'expired' || status === 'denied') return { state: `Login ${status}.`, clearCode: false };
  return null;
}

function syncText(result) {
  return `Synced ${result.synced}. ${result.pending} pending.`;
}

const errorText = (error) => (error instanceof Error ? error.message : String(error));

// What a failed action says, on the line the user looks at after pressing its button.
const ACTION_FAILURES = {
  save: 'Settings not saved',
  stop: 'Capture not stopped',
  sync: 'Sync failed',
  login: 'Sign-in failed',
};

function failureText(action, error) {
  return `${ACTION_FAILURES[action]}: ${errorText(error)}`;
}

// "Sync now" runs batches of `sync_pending` until the queue is empty, a batch makes no progress or
// one fails. A batch makes progress when the service took something and the queue got shorter
// than after the batch before; scans captured meanwhile may keep it from shrinking, and then the
// run ends rather than chase them. `report` gets the totals after each batch that is followed by
// another. Resolves with the totals of the run: {synced, pending, batches, error}.
async function runSync(call, report) {
  const totals = { synced: 0, pending: null, batches: 0, error: null };
  for (;;) {
    let result;
    try {
      result = await call('sync_pending');
    } catch (error) {
      totals.error = errorText(error);
      return totals;
    }
    const progressed = result.synced > 0 && (totals.pending == null || result.pending < totals.pending);
    totals.synced += result.synced;
    totals.pending = result.pending;
    totals.batches += 1;
    if (result.pending === 0 || !progressed) return totals;
    report({ ...totals });
  }
}

// `format.count` groups the digits in the viewer's locale.
function syncProgressText(totals, format) {
  return `Uploading… ${format.count(totals.synced)} synced, ${format.count(totals.pending)} pending.`;
}

// The line a finished run leaves: the totals, or the failure and how far the run had come.
function syncOutcomeText(totals, format) {
  if (totals.error == null) return syncText(totals);
  const text = failureText('sync', totals.error);
  if (totals.batches === 0) return text;
  return `${text}. Stopped at ${format.count(totals.synced)} synced, ${format.count(totals.pending)} pending.`;
}

// The core's automatic upload, as the `upload` and `upload-failed` events report each batch.
function autoUploadText(event, payload) {
  if (event === 'upload-failed') return `Automatic upload failed: ${errorText(payload.error)}`;
  return `Uploaded automatically: ${payload.synced} synced, ${payload.pending} pending.`;
}

function initialLogin() {
  return { text: 'Not signed in.', code: '', timer: null };
}

// The sign-in button's flow: begin, open the browser, then poll on a timer until the login ends.
// It keeps its state in `login` ({text, code, timer}) and calls `render` after each change;
// `call` sends a command, `openUrl` opens the browser. The timer functions are passed in so that
// the rules can be checked without waiting.
function createLoginFlow({ call, openUrl }, login, render, timers = globalThis) {
  async function poll(mine) {
    let answer;
    try {
      answer = await call('poll_login');
    } catch (error) {
      if (login.timer === mine) {
        login.text = String(error);
        render();
      }
      return;
    }
    const outcome = loginOutcome(answer.status);
    // A poll that was under way when a newer sign-in began no longer speaks for the page.
    if (!outcome || login.timer !== mine) return;
    timers.clearInterval(mine);
    login.timer = null;
    login.text = outcome.state;
    if (outcome.clearCode) login.code = '';
    render();
  }

  async function begin() {
    let started;
    try {
      started = await call('begin_login');
    } catch (error) {
      login.text = failureText('login', error);
      render();
      return;
    }
    login.code = started.userCode;
    login.text = 'Authorize this device in your browser…';
    render();
    await openUrl(loginUrl(started));
    timers.clearInterval(login.timer);
    const mine = timers.setInterval(() => poll(mine), loginPollMs(started.interval));
    login.timer = mine;
  }

  return { begin };
}

// The update box.

const QUIET_CHECK_DELAY_MS = 3000;
const DEB_FEED_KEY = 'linux-x86_64-deb';
const WINDOWS_FEED_KEY = 'windows-x86_64';

// A version piece is worth the decimal number at its start, 0 without one ("8-beta" is 8).
// BigInt, so that long numbers compare exactly.
function versionPiece(piece) {
  const digits = /^[0-9]+/.exec(piece ?? '');
  return digits ? BigInt(digits[0]) : 0n;
}

// -1, 0 or 1 as `left` is older than, equal to or newer than `right`.
function compareVersions(left, right) {
  const a = String(left).split('.');
  const b = String(right).split('.');
  for (let i = 0; i < Math.max(a.length, b.length); i += 1) {
    const x = versionPiece(a[i]);
    const y = versionPiece(b[i]);
    if (x !== y) return x > y ? 1 : -1;
  }
  return 0;
}

// The release feed's key for this installation, or null when the feed serves none.
function feedPlatformKey(packageKind, userAgent) {
  if (packageKind === 'deb') return DEB_FEED_KEY;
  if (String(userAgent ?? '').includes('Windows')) return WINDOWS_FEED_KEY;
  return null;
}

// The feed as JSON, from the shell's {status, body}; a failure's message is shown to the user.
function parseReleaseFeed(answer) {
  if (answer.status < 200 || answer.status > 299) throw new Error(`release feed returned HTTP ${answer.status}`);
  try {
    return JSON.parse(answer.body);
  } catch {
    throw new Error('release feed is not JSON');
  }
}

// {version, url} when the feed names a newer version with a download for `key`, else null.
function feedOffer(feed, currentVersion, key) {
  const version = feed?.version;
  if (typeof version !== 'string' || version === '') return null;
  if (compareVersions(version, currentVersion) <= 0 || key == null) return null;
  const downloads = feed.downloads;
  if (!downloads || typeof downloads !== 'object' || !Object.hasOwn(downloads, key)) return null;
  const url = downloads[key]?.url;
  return typeof url === 'string' && url !== '' ? { version, url } : null;
}

// Whole percent of `received` of `total`, halves rounded up, held between 10 and 92 so that the
// bar neither falls back behind the start nor looks done before the install.
function downloadPercent(received, total) {
  const percent = Math.floor((received * 200 + total) / (2 * total));
  return Math.min(92, Math.max(10, percent));
}

// The bar after one download event; `progress` is {total, received, percent}.
function nextDownloadProgress(progress, event) {
  switch (event.event) {
    case 'Started':
      return { total: event.data?.contentLength ?? 0, received: 0, percent: 10 };
    case 'Progress': {
      const received = progress.received + (event.data?.chunkLength ?? 0);
      const percent = progress.total > 0 ? downloadPercent(received, progress.total) : progress.percent;
      return { ...progress, received, percent };
    }
    case 'Finished':
      return { ...progress, percent: 100 };
    default:
      return progress;
  }
}

function versionLabel(version, packageKind) {
  return packageKind ? `Version ${version} · ${packageKind}` : `Version ${version}`;
}

// What the update box shows and knows before start-up has asked the program anything. The running
// version comes from the program itself; the page has none of its own.
function initialUpdate() {
  return {
    version: null,
    packageKind: null,
    label: 'Version …',
    text: 'Checking for updates shortly after startup.',
    checking: false,
    install: null, // the install button's text, or null while it is hidden
    installing: false,
    progress: null, // the bar's percent, or null while it is hidden
    updaterOffer: null,
    feedOffer: null,
  };
}

// The update box's checks and installs. `shell` is the bridge (appVersion, bundleType,
// checkUpdate, releaseFeed, downloadAndInstall, restart, openUrl); the box keeps its state in
// `update` (see initialUpdate) and calls `render` after each change; `captureRunning` reads the
// last status the page holds.
function createUpdateBox(shell, update, render, { captureRunning, userAgent }) {
  const show = (changes) => {
    Object.assign(update, changes);
    render();
  };

  async function currentVersion() {
    update.version ??= await shell.appVersion();
    return update.version;
  }

  async function showVersion() {
    const version = await currentVersion();
    let packageKind;
    try {
      packageKind = (await shell.bundleType()) ?? null;
    } catch {
      packageKind = null; // the shell cannot tell
    }
    update.packageKind = packageKind;
    show({ label: versionLabel(version, packageKind) });
  }

  // A Debian package is updated by its package manager, so only the feed speaks for it.
  async function askUpdater() {
    if (update.packageKind === 'deb') return null;
    try {
      return (await shell.checkUpdate()) ?? null;
    } catch {
      return null; // the feed is read instead
    }
  }

  async function check(quiet) {
    if (update.installing) return;
    show({
      checking: true,
      text: quiet ? 'Checking quietly for updates…' : 'Checking for updates…',
      updaterOffer: null,
      feedOffer: null,
    });
    try {
      const offer = await askUpdater();
      if (offer) {
        show({ updaterOffer: offer, text: `Version ${offer.version} is available.`, install: 'Download & restart' });
        return;
      }
      const feed = parseReleaseFeed(await shell.releaseFeed());
      const version = await currentVersion();
      const found = feedOffer(feed, version, feedPlatformKey(update.packageKind, userAgent));
      if (found) {
        show({ feedOffer: found, text: `Version ${found.version} is available.`, install: 'Open installer' });
        return;
      }
      show({ install: null, text: `BrimTrace Print ${version} is up to date.` });
    } catch (error) {
      show({ text: quiet ? 'Automatic update check unavailable. You can retry manually.' : `Update check failed: ${errorText(error)}` });
    } finally {
      show({ checking: false });
    }
  }

  async function install() {
    if (update.installing) return;
    if (update.feedOffer) {
      show({ text: 'Opening the current BrimTrace Print installer…' });
      // The text stays; the user can press again.
      shell.openUrl(update.feedOffer.url).catch((error) => console.warn(`BrimTrace Print: ${errorText(error)}`));
      return;
    }
    if (!update.updaterOffer) return;
    if (captureRunning()) {
      show({ text: 'Stop capture before installing an update.' });
      return;
    }
    show({ installing: true, progress: 8, text: `Downloading BrimTrace Print ${update.updaterOffer.version}…` });
    let progress = { total: 0, received: 0, percent: 8 };
    try {
      await shell.downloadAndInstall((event) => {
        progress = nextDownloadProgress(progress, event);
        show(event.event === 'Finished' ? { progress: progress.percent, text: 'Update installed. Restarting…' } : { progress: progress.percent });
      });
      await shell.restart();
    } catch (error) {
      show({ text: `Update failed: ${errorText(error)}`, progress: null });
    } finally {
      show({ installing: false });
    }
  }

  return { showVersion, check, install };
}

// ---------------------------------------------------------------------------------------------
// 2. The page's state and its render.

const state = {
  settings: null, // the last AppConfig received
  jobs: [], // newest first, at most MAX_JOBS
  status: null, // the last CaptureStatus
  captureError: null,
  incoming: [], // captured jobs received and not yet applied
  received: [], // the last MAX_JOBS captured jobs received, oldest first
  receivedCount: 0,
  printers: [],
  printerStatus: null,
  printerLine: { text: 'Checking whether BrimTrace Print is installed…', tone: null },
  installingPrinter: false,
  removingPrinter: false,
  login: initialLogin(),
  update: initialUpdate(),
  actionFailure: '', // the capture card's failed action, empty after a success
  syncing: false, // a "Sync now" run is under way
};

// What the document shows, kept by the render alone so that it can leave the rest untouched.
const view = {
  parts: null, // each part's state when it was last drawn (see render)
  cards: new Map(), // the job cards on show, by job id: {job, element}
  cardOrder: [], // their job ids, top to bottom
  printerOptions: null, // the printer choices' markup
};

const $ = (id) => document.getElementById(id);

// Every command the page sends goes through here.
const call = (command, args) => window.brimtrace.invoke(command, args);

const localFormat = (() => {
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

function drawStatus() {
  const pill = pillState(state.status, state.captureError);
  $('status-pill').classList.toggle('live', pill.live);
  setText($('status-pill').querySelector('.pill-text'), pill.text);
  const count = counters(state.status, state.jobs);
  setText($('job-count'), String(count.jobs));
  setText($('code-count'), String(count.codes));
  setText($('pending-count'), String(count.pending));
  setText($('job-hint'), jobHint(state.status, state.jobs, state.captureError));
}

// Cards for `jobs`, parsed in one go: a burst brings many at once.
function addCards(jobs) {
  if (jobs.length === 0) return;
  const template = document.createElement('template');
  template.innerHTML = jobs.map((job) => jobCardHtml(job, localFormat)).join('');
  [...template.content.children].forEach((element, i) => view.cards.set(jobs[i].id, { job: jobs[i], element }));
}

// Places, moves and removes only the cards whose jobs came, went or moved.
function drawJobs() {
  const list = $('jobs');
  const cards = view.cards;
  if (state.jobs.length === 0) {
    cards.clear();
    view.cardOrder = [];
    list.innerHTML = EMPTY_JOBS_HTML;
    return;
  }
  if (cards.size === 0) list.textContent = '';
  for (const job of state.jobs) {
    const card = cards.get(job.id);
    if (!card || card.job === job) continue;
    if (sameJob(card.job, job)) {
      card.job = job;
    } else {
      card.element.remove();
      cards.delete(job.id);
      view.cardOrder = view.cardOrder.filter((id) => id !== job.id);
    }
  }
  const changes = listChanges(view.cardOrder, state.jobs, (job) => job.id);
  for (const id of changes.remove) {
    cards.get(id).element.remove();
    cards.delete(id);
  }
  addCards(changes.place.map(({ item }) => item).filter((job) => !cards.has(job.id)));
  for (const { item: job, before } of changes.place) {
    list.insertBefore(cards.get(job.id).element, before == null ? null : cards.get(before).element);
  }
  view.cardOrder = state.jobs.map((job) => job.id);
}

function drawPrinters() {
  const choice = $('forwardPrinter');
  const remembered = choice.value || state.settings?.forwardPrinter || '';
  const candidates = printerCandidates(state.printers);
  const options = printerOptionsHtml(candidates);
  if (options !== view.printerOptions) {
    choice.innerHTML = options;
    view.printerOptions = options;
  }
  const chosen = candidates.find((printer) => printer.name === remembered) ?? null;
  setProperty(choice, 'value', chosen ? chosen.name : '');
  setText($('forward-printer-help'), forwardPrinterHelp(chosen, candidates, state.settings?.forwardPrinter));
  setProperty($('install-printer'), 'disabled', state.installingPrinter || candidates.length === 0);
  setProperty($('remove-printer'), 'disabled', state.removingPrinter || !state.printerStatus?.installed);
}

function drawLines() {
  setLine($('virtual-printer-state'), state.printerLine);
  setText($('login-state'), state.login.text);
  setText($('login-code'), state.login.code);
  setText($('capture-action-state'), state.actionFailure);
  setProperty($('sync'), 'disabled', state.syncing);

  const update = state.update;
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

// The parts of the page with the state each shows. A part is drawn again only when that state
// changed since it was last drawn; the printer choice counts too, since the user changes it.
const parts = [
  { inputs: () => [state.status, state.captureError, state.jobs], draw: drawStatus },
  { inputs: () => [state.jobs], draw: drawJobs },
  {
    inputs: () => [state.printers, state.printerStatus, state.installingPrinter, state.removingPrinter, $('forwardPrinter').value],
    draw: drawPrinters,
  },
];

function render() {
  parts.forEach((part, i) => {
    if (part.inputs().every((value, j) => Object.is(value, view.parts[i][j]))) return;
    part.draw();
    view.parts[i] = part.inputs();
  });
  drawLines();
}

// ---------------------------------------------------------------------------------------------
// 3. Handlers.

// Failures the page does not show end their handler; they are still written to the console.
const quietly = (handler) => () =>
  handler().catch((error) => console.warn(`BrimTrace Print: ${errorText(error)}`));

function fillForm(settings) {
  $('mode').value = settings.mode;
  for (const key of FORM_TEXT_KEYS) $(key).value = settings[key] ?? '';
  $('autoUpload').checked = settings.autoUpload === true;
  const printer = $('forwardPrinter');
  printer.value = settings.forwardPrinter ?? '';
  if (printer.value !== (settings.forwardPrinter ?? '')) printer.value = '';
}

function readForm() {
  const form = { mode: $('mode').value, forwardPrinter: $('forwardPrinter').value, autoUpload: $('autoUpload').checked };
  for (const key of FORM_TEXT_KEYS) form[key] = $(key).value;
  return form;
}

const saveSettings = () => call('save_config', { config: formValues(state.settings, readForm()) });

// Captured jobs come from the bridge in batches: they are applied and drawn together once the
// batch has been read, so that a burst costs one render, not one per job.
function onCaptureJob(job) {
  state.received.push(job);
  state.received.splice(0, state.received.length - MAX_JOBS);
  state.receivedCount += 1;
  if (state.incoming.push(job) === 1) queueMicrotask(applyIncoming);
}

function applyIncoming() {
  if (state.incoming.length === 0) return;
  const arrived = state.incoming;
  state.incoming = [];
  ({ jobs: state.jobs, status: state.status } = applyCaptureJobs(state.jobs, state.status, arrived));
  render();
}

// Each answer is shown as it arrives. The core may have read its list just before a job that the
// page received while waiting: such jobs go on top of the list it answers with.
async function refreshStatus() {
  const status = await call('get_status');
  applyIncoming(); // received before the answer, so counted in it
  state.status = status;
  render();
  const received = state.receivedCount;
  const jobs = await call('recent_jobs');
  applyIncoming();
  const since = Math.min(state.receivedCount - received, state.received.length);
  state.jobs = since > 0 ? applyCaptureJobs(jobs, null, state.received.slice(-since)).jobs : jobs;
  render();
}

async function startCapture() {
  try {
    await call('start_capture');
    state.captureError = null;
  } catch (error) {
    state.captureError = String(error);
  }
  await refreshStatus();
}

async function restartCapture() {
  try {
    await call('stop_capture');
  } catch {
    // a failed stop leaves nothing to undo; the start says whether capture runs
  }
  await startCapture();
}

async function refreshPrinters() {
  state.printerLine = { text: 'Refreshing installed printers…', tone: null };
  render();
  try {
    const [printers, status] = await Promise.all([call('list_system_printers'), call('get_virtual_printer_status')]);
    state.printers = printers;
    state.printerStatus = status;
    state.printerLine = printerStatusLine(status);
  } catch (error) {
    state.printerLine = { text: `Printer discovery failed: ${error}`, tone: 'error' };
  }
  render();
}

function onPrinterChosen() {
  $('forwardAddr').value = forwardAddrForChoice(state.printers, $('forwardPrinter').value, $('forwardAddr').value);
  state.printerLine = printerStatusLine(state.printerStatus);
  render();
}

async function installPrinter() {
  const target = $('forwardPrinter').value;
  if (!target) {
    state.printerLine = { text: 'Choose the physical destination printer first.', tone: null };
    render();
    return;
  }
  state.installingPrinter = true;
  state.printerLine = { text: 'Creating BrimTrace Print… administrator approval may appear.', tone: null };
  render();
  let failed = false;
  try {
    state.printerStatus = await call('install_virtual_printer', { targetPrinter: target });
    state.settings = await saveSettings();
    await restartCapture();
  } catch (error) {
    failed = true;
    state.printerLine = { text: `Printer setup failed: ${error}`, tone: 'error' };
  }
  if (!failed) await refreshPrinters();
  state.installingPrinter = false;
  render();
}

async function removePrinter() {
  state.removingPrinter = true;
  state.printerLine = { text: 'Removing BrimTrace Print…', tone: null };
  render();
  try {
    state.printerStatus = await call('remove_virtual_printer');
    await refreshPrinters();
  } catch (error) {
    state.printerLine = { text: `Printer removal failed: ${error}`, tone: 'error' };
  }
  state.removingPrinter = false;
  render();
}

// Runs one step of a capture-card action: a failure is shown under the card's buttons as the
// action's failure text and ends the handler; a success clears what an earlier failure showed.
async function cardStep(action, step) {
  try {
    const result = await step();
    state.actionFailure = '';
    render();
    return result;
  } catch (error) {
    state.actionFailure = failureText(action, error);
    render();
    throw error;
  }
}

async function save() {
  state.settings = await cardStep('save', saveSettings);
  fillForm(state.settings);
  if (state.status?.running) await restartCapture();
  else await refreshStatus();
}

async function start() {
  state.settings = await cardStep('save', saveSettings);
  await restartCapture();
}

async function stop() {
  state.captureError = null;
  await cardStep('stop', () => call('stop_capture'));
  await refreshStatus();
}

async function sync() {
  if (state.syncing) return;
  state.syncing = true;
  render();
  try {
    const totals = await runSync(call, (progress) => {
      state.login.text = syncProgressText(progress, localFormat);
      if (state.status) state.status = { ...state.status, pending: progress.pending };
      render();
    });
    state.login.text = syncOutcomeText(totals, localFormat);
  } finally {
    state.syncing = false;
    render();
  }
  await refreshStatus();
}

// An automatic upload's outcome, unless the user is in the middle of a sign-in or a sync of their
// own, whose lines speak for what they pressed.
function onAutoUpload(event, payload) {
  if (state.syncing || state.login.timer != null) return;
  state.login.text = autoUploadText(event, payload);
  render();
}

function bindControls(updates, login) {
  $('forwardPrinter').addEventListener('change', onPrinterChosen);
  $('refresh-printers').addEventListener('click', () => refreshPrinters());
  $('install-printer').addEventListener('click', () => installPrinter());
  $('remove-printer').addEventListener('click', () => removePrinter());
  $('save').addEventListener('click', quietly(save));
  $('start').addEventListener('click', quietly(start));
  $('stop').addEventListener('click', quietly(stop));
  $('sync').addEventListener('click', quietly(sync));
  $('login').addEventListener('click', quietly(login.begin));
  $('check-update').addEventListener('click', () => updates.check(false));
  $('install-update').addEventListener('click', () => updates.install());
}

// Each step finishes before the next; a failure named below ends start-up where it happens.
async function startPage() {
  // index.html shows the state the page starts with.
  view.parts = parts.map((part) => part.inputs());
  view.printerOptions = $('forwardPrinter').innerHTML;
  const shell = window.brimtrace;
  const updates = createUpdateBox(shell, state.update, render, {
    captureRunning: () => state.status?.running === true,
    userAgent: navigator.userAgent,
  });
  const login = createLoginFlow({ call, openUrl: (url) => shell.openUrl(url) }, state.login, render);
  bindControls(updates, login);
  shell.listen('capture-job', onCaptureJob);
  shell.listen('upload', (payload) => onAutoUpload('upload', payload));
  shell.listen('upload-failed', (payload) => onAutoUpload('upload-failed', payload));
  try {
    state.settings = await call('get_config');
  } catch (error) {
    console.warn(`BrimTrace Print: ${errorText(error)}`);
    return;
  }
  fillForm(state.settings);
  await refreshPrinters();
  try {
    await startCapture();
    await updates.showVersion();
  } catch (error) {
    console.warn(`BrimTrace Print: ${errorText(error)}`);
    return;
  }
  setTimeout(() => updates.check(true), QUIET_CHECK_DELAY_MS);
  setInterval(quietly(refreshStatus), STATUS_REFRESH_MS);
}

if (typeof module === 'object' && module.exports) {
  module.exports = {
    MAX_JOBS,
    EMPTY_JOBS_HTML,
    escapeHtml,
    codeCount,
    counters,
    pillState,
    jobHint,
    barcodeHeadline,
    applyCaptureJobs,
    sameJob,
    jobCardHtml,
    listChanges,
    printerCandidates,
    printerChoiceText,
    printerOptionsHtml,
    forwardPrinterHelp,
    printerStatusLine,
    forwardAddrForChoice,
    formValues,
    loginPollMs,
    loginUrl,
    loginOutcome,
    initialLogin,
    createLoginFlow,
    syncText,
    failureText,
    runSync,
    syncProgressText,
    syncOutcomeText,
    autoUploadText,
    compareVersions,
    feedPlatformKey,
    parseReleaseFeed,
    feedOffer,
    downloadPercent,
    nextDownloadProgress,
    versionLabel,
    initialUpdate,
    createUpdateBox,
  };
} else {
  startPage();
}
