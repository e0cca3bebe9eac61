'use strict';

// The window page. The pure rules come first and carry no DOM: Node's test runner loads this
// same file (see the end) to check them. Everything after them drives the document.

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

// The newest job first, no job twice, at most MAX_JOBS.
function mergeJob(jobs, job) {
  return [job, ...jobs.filter((other) => other.id !== job.id)].slice(0, MAX_JOBS);
}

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

function jobListHtml(jobs, format) {
  if (jobs.length === 0) return '<p class="empty">No jobs captured yet.</p>';
  return jobs.map((job) => jobCardHtml(job, format)).join('');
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

// The sign-in button's flow: begin, open the browser, then poll on a timer until the login ends.
// `bridge` calls commands and opens URLs, `show` sets the state and code lines; the timer
// functions are passed in so that the rules can be checked without waiting.
function createLoginFlow(bridge, show, timers = globalThis) {
  let timer = null;

  async function poll(mine) {
    let answer;
    try {
      answer = await bridge.invoke('poll_login');
    } catch (error) {
      if (timer === mine) show.state(String(error));
      return;
    }
    const outcome = loginOutcome(answer.status);
    // A poll that was under way when a newer sign-in began no longer speaks for the page.
    if (!outcome || timer !== mine) return;
    timers.clearInterval(mine);
    timer = null;
    show.state(outcome.state);
    if (outcome.clearCode) show.code('');
  }

  async function begin() {
    const started = await bridge.invoke('begin_login');
    show.code(started.userCode);
    show.state('Authorize this device in your browser…');
    await bridge.openUrl(loginUrl(started));
    timers.clearInterval(timer);
    const mine = timers.setInterval(() => poll(mine), loginPollMs(started.interval));
    timer = mine;
  }

  return { begin };
}

// The update box.

const STARTUP_VERSION = '0.1.7';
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

const errorText = (error) => (error instanceof Error ? error.message : String(error));

// The update box's checks and installs. `shell` is the bridge (appVersion, bundleType,
// checkUpdate, releaseFeed, downloadAndInstall, restart, openUrl); `view` shows the results
// (version, state, checkEnabled, install({text} or null to hide), installEnabled, progress(percent
// or null to hide)); `captureRunning` reads the last status the page holds.
function createUpdateBox(shell, view, { captureRunning, userAgent }) {
  const box = { version: STARTUP_VERSION, packageKind: null, updaterOffer: null, feedOffer: null, installing: false };

  async function showVersion() {
    box.version = await shell.appVersion();
    try {
      box.packageKind = (await shell.bundleType()) ?? null;
    } catch {
      box.packageKind = null;
    }
    view.version(versionLabel(box.version, box.packageKind));
  }

  // A Debian package is updated by its package manager, so only the feed speaks for it.
  async function askUpdater() {
    if (box.packageKind === 'deb') return null;
    try {
      return (await shell.checkUpdate()) ?? null;
    } catch {
      return null; // the feed is read instead
    }
  }

  async function check(quiet) {
    if (box.installing) return;
    view.checkEnabled(false);
    view.state(quiet ? 'Checking quietly for updates…' : 'Checking for updates…');
    box.updaterOffer = null;
    box.feedOffer = null;
    try {
      const offer = await askUpdater();
      if (offer) {
        box.updaterOffer = offer;
        view.state(`Version ${offer.version} is available.`);
        view.install({ text: 'Download & restart' });
        return;
      }
      const feed = parseReleaseFeed(await shell.releaseFeed());
      const found = feedOffer(feed, box.version, feedPlatformKey(box.packageKind, userAgent));
      if (found) {
        box.feedOffer = found;
        view.state(`Version ${found.version} is available.`);
        view.install({ text: 'Open installer' });
        return;
      }
      view.install(null);
      view.state(`BrimTrace Print ${box.version} is up to date.`);
    } catch (error) {
      view.state(quiet ? 'Automatic update check unavailable. You can retry manually.' : `Update check failed: ${errorText(error)}`);
    } finally {
      view.checkEnabled(true);
    }
  }

  async function install() {
    if (box.installing) return;
    if (box.feedOffer) {
      view.state('Opening the current BrimTrace Print installer…');
      shell.openUrl(box.feedOffer.url).catch(() => {}); // the text stays; the user can retry
      return;
    }
    if (!box.updaterOffer) return;
    if (captureRunning()) {
      view.state('Stop capture before installing an update.');
      return;
    }
    box.installing = true;
    view.installEnabled(false);
    view.progress(8);
    view.state(`Downloading BrimTrace Print ${box.updaterOffer.version}…`);
    let progress = { total: 0, received: 0, percent: 8 };
    try {
      await shell.downloadAndInstall((event) => {
        progress = nextDownloadProgress(progress, event);
        view.progress(progress.percent);
        if (event.event === 'Finished') view.state('Update installed. Restarting…');
      });
      await shell.restart();
    } catch (error) {
      view.state(`Update failed: ${errorText(error)}`);
      view.progress(null);
    } finally {
      box.installing = false;
      view.installEnabled(true);
    }
  }

  return { showVersion, check, install };
}

// ---------------------------------------------------------------------------------------------
// The document.

const page = {
  settings: null,
  jobs: [],
  status: null,
  captureError: null,
  printers: [],
  printerStatus: null,
};

const $ = (id) => document.getElementById(id);
const invoke = (cmd, args) => window.brimtrace.invoke(cmd, args);

const localFormat = {
  time: (capturedAt) => new Date(capturedAt).toLocaleTimeString(),
  count: (bytes) => Number(bytes).toLocaleString(),
};

function setLine(id, text, tone) {
  const element = $(id);
  element.textContent = text;
  element.classList.toggle('ready', tone === 'ready');
  element.classList.toggle('error', tone === 'error');
}

function fillForm(settings) {
  $('mode').value = settings.mode;
  for (const key of FORM_TEXT_KEYS) $(key).value = settings[key] ?? '';
  const printer = $('forwardPrinter');
  printer.value = settings.forwardPrinter ?? '';
  if (printer.value !== (settings.forwardPrinter ?? '')) printer.value = '';
}

function readForm() {
  const form = { mode: $('mode').value, forwardPrinter: $('forwardPrinter').value };
  for (const key of FORM_TEXT_KEYS) form[key] = $(key).value;
  return form;
}

const saveSettings = () => invoke('save_config', { config: formValues(page.settings, readForm()) });

function renderStatusAndJobs() {
  const pill = pillState(page.status, page.captureError);
  $('status-pill').classList.toggle('live', pill.live);
  $('status-pill').querySelector('.pill-text').textContent = pill.text;

  const count = counters(page.status, page.jobs);
  $('job-count').textContent = String(count.jobs);
  $('code-count').textContent = String(count.codes);
  $('pending-count').textContent = String(count.pending);

  $('job-hint').textContent = jobHint(page.status, page.jobs, page.captureError);
  $('jobs').innerHTML = jobListHtml(page.jobs, localFormat);
}

async function refreshStatus() {
  page.status = await invoke('get_status');
  page.jobs = await invoke('recent_jobs');
  renderStatusAndJobs();
}

function onCaptureJob(job) {
  page.jobs = mergeJob(page.jobs, job);
  renderStatusAndJobs();
  refreshStatus().catch(() => {});
}

async function startCapture() {
  try {
    await invoke('start_capture');
    page.captureError = null;
  } catch (error) {
    page.captureError = String(error);
  }
  await refreshStatus();
}

async function restartCapture() {
  try {
    await invoke('stop_capture');
  } catch {
    // a failed stop leaves nothing to undo; the start says whether capture runs
  }
  await startCapture();
}

function renderPrinters() {
  const choice = $('forwardPrinter');
  const remembered = choice.value || page.settings?.forwardPrinter || '';
  const candidates = printerCandidates(page.printers);
  choice.innerHTML = printerOptionsHtml(candidates);
  if (candidates.some((printer) => printer.name === remembered)) choice.value = remembered;
  else choice.value = '';

  const selected = choice.value ? candidates.find((printer) => printer.name === choice.value) : null;
  $('forward-printer-help').textContent = forwardPrinterHelp(selected ?? null, candidates, page.settings?.forwardPrinter);
  $('install-printer').disabled = candidates.length === 0;

  const status = page.printerStatus;
  setLine('virtual-printer-state', status ? status.detail : 'Printer status unavailable.', status?.installed ? 'ready' : null);
  $('remove-printer').disabled = !status?.installed;
}

async function refreshPrinters() {
  setLine('virtual-printer-state', 'Refreshing installed printers…');
  try {
    const [printers, status] = await Promise.all([
      invoke('list_system_printers'),
      invoke('get_virtual_printer_status'),
    ]);
    page.printers = printers;
    page.printerStatus = status;
    renderPrinters();
  } catch (error) {
    setLine('virtual-printer-state', `Printer discovery failed: ${error}`, 'error');
  }
}

function onPrinterChosen() {
  $('forwardAddr').value = forwardAddrForChoice(page.printers, $('forwardPrinter').value, $('forwardAddr').value);
  renderPrinters();
}

async function installPrinter() {
  const button = $('install-printer');
  const target = $('forwardPrinter').value;
  if (!target) {
    setLine('virtual-printer-state', 'Choose the physical destination printer first.');
    return;
  }
  button.disabled = true;
  setLine('virtual-printer-state', 'Creating BrimTrace Print… administrator approval may appear.');
  let failed = false;
  try {
    page.printerStatus = await invoke('install_virtual_printer', { targetPrinter: target });
    page.settings = await saveSettings();
    await restartCapture();
  } catch (error) {
    failed = true;
    setLine('virtual-printer-state', `Printer setup failed: ${error}`, 'error');
  }
  if (!failed) await refreshPrinters();
  // Usable again, unless there is no printer to clone.
  button.disabled = printerCandidates(page.printers).length === 0;
}

async function removePrinter() {
  const button = $('remove-printer');
  button.disabled = true;
  setLine('virtual-printer-state', 'Removing BrimTrace Print…');
  try {
    page.printerStatus = await invoke('remove_virtual_printer');
    await refreshPrinters();
  } catch (error) {
    setLine('virtual-printer-state', `Printer removal failed: ${error}`, 'error');
  }
  // Usable again, unless there is no capture printer left to remove.
  button.disabled = !page.printerStatus?.installed;
}

async function save() {
  page.settings = await saveSettings();
  fillForm(page.settings);
  if (page.status?.running) await restartCapture();
  else await refreshStatus();
}

async function start() {
  page.settings = await saveSettings();
  await restartCapture();
}

async function stop() {
  page.captureError = null;
  await invoke('stop_capture');
  await refreshStatus();
}

async function sync() {
  const result = await invoke('sync_pending');
  $('login-state').textContent = syncText(result);
  await refreshStatus();
}

// Failures the page does not show just end their handler.
const quietly = (handler) => () => handler().catch(() => {});

function bindControls(updates) {
  const login = createLoginFlow(window.brimtrace, {
    state: (text) => ($('login-state').textContent = text),
    code: (text) => ($('login-code').textContent = text),
  });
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

function createPageUpdateBox() {
  const view = {
    version: (text) => ($('version-label').textContent = text),
    state: (text) => ($('update-state').textContent = text),
    checkEnabled: (enabled) => ($('check-update').disabled = !enabled),
    install(shown) {
      $('install-update').hidden = !shown;
      if (shown) $('install-update').textContent = shown.text;
    },
    installEnabled: (enabled) => ($('install-update').disabled = !enabled),
    progress(percent) {
      $('update-progress').hidden = percent == null;
      if (percent != null) $('update-progress').querySelector('.bar').style.width = `${percent}%`;
    },
  };
  return createUpdateBox(window.brimtrace, view, {
    captureRunning: () => page.status?.running === true,
    userAgent: navigator.userAgent,
  });
}

// Each step finishes before the next; a failure named below ends start-up where it happens.
async function startPage() {
  const updates = createPageUpdateBox();
  bindControls(updates);
  window.brimtrace.listen('capture-job', onCaptureJob);
  try {
    page.settings = await invoke('get_config');
  } catch {
    return;
  }
  fillForm(page.settings);
  await refreshPrinters();
  try {
    await startCapture();
    await updates.showVersion();
  } catch {
    return;
  }
  setTimeout(() => updates.check(true), QUIET_CHECK_DELAY_MS);
  setInterval(() => refreshStatus().catch(() => {}), STATUS_REFRESH_MS);
}

if (typeof module === 'object' && module.exports) {
  module.exports = {
    MAX_JOBS,
    escapeHtml,
    codeCount,
    counters,
    pillState,
    jobHint,
    barcodeHeadline,
    mergeJob,
    jobCardHtml,
    jobListHtml,
    printerCandidates,
    printerChoiceText,
    printerOptionsHtml,
    forwardPrinterHelp,
    forwardAddrForChoice,
    formValues,
    loginPollMs,
    loginUrl,
    loginOutcome,
    createLoginFlow,
    syncText,
    compareVersions,
    feedPlatformKey,
    parseReleaseFeed,
    feedOffer,
    downloadPercent,
    nextDownloadProgress,
    versionLabel,
    createUpdateBox,
  };
} else {
  startPage();
}
