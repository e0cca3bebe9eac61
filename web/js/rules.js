// The page's rules: pure functions of the state, with no document, so that Node's test runner
// checks them as the page uses them.

import { errorText, escapeHtml } from './text.js';

export const MAX_JOBS = 200;
export const STATUS_REFRESH_MS = 5000;
export const FORM_TEXT_KEYS = ['listenAddr', 'forwardAddr', 'spoolDir', 'apiBaseUrl', 'issuer', 'clientId', 'stationId'];
export function codeCount(jobs) {
  return jobs.reduce((total, job) => total + (job.barcodes?.length ?? 0), 0);
}

// `jobs` counts the listed jobs; the barcodes are the core's count over every job since start,
// which the listed jobs stand in for only until the first status arrives.
export function counters(status, jobs) {
  return {
    jobs: status ? status.jobs : jobs.length,
    codes: status?.barcodes ?? codeCount(jobs),
    pending: status ? status.pending : 0,
  };
}

// `warn`: capture runs but labels do not reach a printer, which the operator must see.
export function pillState(status, captureError) {
  if (captureError != null) return { text: 'Capture error', live: false, warn: false };
  if (!status) return { text: 'Loading', live: false, warn: false };
  if (!status.running) return { text: 'Stopped', live: false, warn: false };
  if (status.forwarding === 'off') {
    return { text: 'Capturing, not forwarding: choose a printer', live: true, warn: true };
  }
  if (status.forwarding === 'failing') {
    const count = status.unforwarded;
    return { text: `Printer unreachable: ${count} job${count === 1 ? '' : 's'} not forwarded`, live: true, warn: true };
  }
  return { text: `Capturing · ${status.mode}`, live: true, warn: false };
}

// The core's answer when a job's bytes have left memory (a job listed before a restart, or one
// pushed out by newer ones).
export const JOB_BYTES_GONE = 'job bytes are no longer kept';

// "Send again" is offered for a job that did not reach the printer while its bytes may still be
// kept: its card's preview is the first to learn that they are gone.
export function canSendAgain(job, preview) {
  if (job.forwarded || !(job.bytes > 0)) return false;
  return !(preview?.kind === 'failed' && preview.error === JOB_BYTES_GONE);
}

// Whether "Save settings" starts capture again with what was saved: when capture runs, and when
// it was meant to run but could not start.
export function restartsAfterSave(status, captureError) {
  return status?.running === true || captureError != null;
}

// The line beside the capture buttons while capture cannot start: the core's whole reason, which
// names the setting to mend.
export function captureErrorLine(captureError) {
  return captureError == null ? '' : `Capture did not start: ${captureError}`;
}

export function jobHint(status, jobs, captureError) {
  if (captureError != null) return `Capture unavailable: ${captureError}`;
  if (jobs.length > 0) return `${jobs.length} retained locally`;
  if (status?.running) return 'Ready for print jobs';
  return 'Capture stopped';
}

export function barcodeHeadline(count) {
  if (count === 0) return { text: 'No supported barcode command detected', warning: true };
  return { text: `${count} barcode${count === 1 ? '' : 's'} detected`, warning: false };
}

// Captured jobs (`arrived`, in the order the core announced them) applied to the job list and the
// last status without asking the core: the newest first, no job twice, at most MAX_JOBS. The core
// keeps every new job (at most MAX_JOBS) and queued one scan per barcode, so the counters move
// with them; a job already listed only moves to the top. The 5-second status refresh corrects
// any drift.
export function applyCaptureJobs(jobs, status, arrived) {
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
  const next = {
    ...status,
    jobs: Math.min(status.jobs + added.length, MAX_JOBS),
    pending: status.pending + codeCount(added),
  };
  if (status.barcodes != null) next.barcodes = status.barcodes + codeCount(added);
  // Oldest first, as the core counted them: a forwarded job ends a run of missed ones.
  if (status.forwarding != null && status.forwarding !== 'off') {
    for (let i = added.length - 1; i >= 0; i -= 1) {
      if (added[i].forwarded) {
        next.forwarding = 'ok';
        next.unforwarded = 0;
      } else if (added[i].bytes > 0) {
        next.forwarding = 'failing';
        next.unforwarded = (next.unforwarded ?? 0) + 1;
      }
    }
  }
  return { jobs: merged, status: next };
}

// Whether two records of the same job read the same; the core never changes a job once captured,
// so this holds for nearly every job a status refresh brings back.
export function sameJob(a, b) {
  return a === b || JSON.stringify(a) === JSON.stringify(b);
}

// The routes whose label is the name of the file the job came in.
const FILE_SOURCES = new Set(['spool-folder', 'cups-original']);
// What the core appends to the label of a job it sent again.
const RESENT_SUFFIX = ' (sent again)';
const TITLE_LIMIT = 80;

// What a card is called, so that cards tell jobs apart: the file's name, else the first barcode's
// value (cut to one line's worth; the chips show it whole), else the first text its label prints
// (`labelText`, known once the page has read the job for its preview), else a plain name. The
// sender's address, which changes with every connection, is left to the detail view.
export function jobTitle(job, labelText = '') {
  const resent = job.label?.endsWith(RESENT_SUFFIX) ? RESENT_SUFFIX : '';
  let title;
  if (FILE_SOURCES.has(job.source) && job.label) title = job.label.slice(0, job.label.length - resent.length);
  else title = job.barcodes?.find((barcode) => barcode.value.trim() !== '')?.value.trim() || labelText.trim() || 'Print job';
  if ([...title].length > TITLE_LIMIT) title = `${[...title].slice(0, TITLE_LIMIT - 1).join('')}…`;
  return title + resent;
}

export const EMPTY_JOBS_HTML = '<p class="empty">No jobs captured yet.</p>';

// `format` turns the capture time and the byte count into the viewer's local forms. Every card
// opens the job's details; one with bytes has a slot for its first label, last so that the
// card's text still reads from its top line (the style sheet places it).
export function jobCardHtml(job, format) {
  const barcodes = job.barcodes ?? [];
  const headline = barcodeHeadline(barcodes.length);
  const chips = barcodes
    .map((barcode) => `<span class="chip">${escapeHtml(barcode.format)} · ${escapeHtml(barcode.value)}</span>`)
    .join('');
  const error = job.error ? ` · <span class="error">${escapeHtml(job.error)}</span>` : '';
  const preview = job.bytes > 0;
  const sendAgain = canSendAgain(job, null)
    ? `<button type="button" class="send-again" data-send-again="${escapeHtml(job.id)}">Send again</button>`
    : '';
  return (
    `<article class="job openable${preview ? ' has-preview' : ''}" tabindex="0" data-job-id="${escapeHtml(job.id)}">` +
    `<div class="job-top"><span class="job-title">${escapeHtml(jobTitle(job))}</span>` +
    `<time>${escapeHtml(format.time(job.capturedAt))}</time></div>` +
    `<div class="job-headline${headline.warning ? ' warning' : ''}">${headline.text}</div>` +
    (chips ? `<div class="chips">${chips}</div>` : '') +
    `<div class="job-foot">${escapeHtml(format.count(job.bytes))} bytes · ${job.forwarded ? 'forwarded' : 'not forwarded'}${error}${sendAgain}</div>` +
    (preview ? '<div class="label-preview"></div>' : '') +
    '</article>'
  );
}

// How a keyed list goes from the keys it shows (`shown`, in order) to `wanted` items: the keys to
// remove, then the items to place, in order, each before the shown key named (null: at the end).
// Items already shown in the right order are left where they are, so a new job on top of a full
// list is one placement and one removal.
export function listChanges(shown, wanted, keyOf) {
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

// Where Tab (or Shift+Tab, `backwards`) moves in a dialog of `count` focusable controls from the
// one at `index` (-1: focus is elsewhere): round, so that focus stays inside until it closes.
export function dialogFocusStep(count, index, backwards) {
  if (count === 0) return null;
  if (index < 0) return backwards ? count - 1 : 0;
  return (index + (backwards ? count - 1 : 1)) % count;
}

// The physical printers a user may forward to; the capture printer itself is never one.
export function printerCandidates(printers) {
  return printers.filter((printer) => !printer.isVirtual);
}

export function printerChoiceText(printer) {
  if (printer.address) return `${printer.name} · ${printer.address}`;
  if (printer.port) return `${printer.name} · ${printer.port}`;
  return printer.name;
}

export function printerOptionsHtml(candidates) {
  const empty = candidates.length > 0 ? 'Choose a printer…' : 'No installed printers found';
  return [
    `<option value="">${empty}</option>`,
    ...candidates.map(
      (printer) => `<option value="${escapeHtml(printer.name)}">${escapeHtml(printerChoiceText(printer))}</option>`,
    ),
  ].join('');
}

// `selected` is the chosen candidate or null; `savedName` the settings' forwardPrinter.
export function forwardPrinterHelp(selected, candidates, savedName) {
  if (selected?.address) return `Detected RAW network endpoint: ${selected.address}`;
  if (selected) return 'No RAW/TCP address was exposed for this queue. Enter the printer IP:9100 manually.';
  if (savedName && !candidates.some((printer) => printer.name === savedName)) {
    return `Previously selected printer "${savedName}" is not installed or available. Add it in system printer settings, then Refresh printers.`;
  }
  if (candidates.length > 0) return 'Select the physical printer that should receive the original print bytes.';
  return 'No installed CUPS printers were found. Add the physical printer in system settings, then Refresh printers.';
}

// The printer state line for a capture printer status (null when there is none).
export function printerStatusLine(status) {
  if (!status) return { text: 'Printer status unavailable.', tone: null };
  return { text: status.detail, tone: status.installed ? 'ready' : null };
}

// What the RAW/TCP destination becomes when the user picks `name` in the printer choice.
export function forwardAddrForChoice(printers, name, currentAddr) {
  const printer = printers.find((candidate) => candidate.name === name);
  if (!printer) return currentAddr;
  return printer.address ? printer.address : '';
}

// The settings to save: the last ones received, with the form's keys replaced.
export function formValues(settings, form) {
  const values = { ...settings, mode: form.mode, forwardPrinter: form.forwardPrinter };
  for (const key of FORM_TEXT_KEYS) values[key] = String(form[key] ?? '').trim();
  if (typeof form.autoUpload === 'boolean') values.autoUpload = form.autoUpload;
  return values;
}
export function syncText(result) {
  return `Synced ${result.synced}. ${result.pending} pending.`;
}

// What a failed action says, on the line the user looks at after pressing its button.
const ACTION_FAILURES = {
  save: 'Settings not saved',
  stop: 'Capture not stopped',
  sync: 'Sync failed',
  login: 'Sign-in failed',
  resend: 'Not sent again',
};

export function failureText(action, error) {
  return `${ACTION_FAILURES[action]}: ${errorText(error)}`;
}

// "Sync now" runs batches of `sync_pending` until the queue is empty, a batch makes no progress or
// one fails. A batch makes progress when the service took something and the queue got shorter
// than after the batch before; scans captured meanwhile may keep it from shrinking, and then the
// run ends rather than chase them. `report` gets the totals after each batch that is followed by
// another. Resolves with the totals of the run: {synced, pending, batches, error}.
export async function runSync(call, report) {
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
export function syncProgressText(totals, format) {
  return `Uploading… ${format.count(totals.synced)} synced, ${format.count(totals.pending)} pending.`;
}

// The line a finished run leaves: the totals, or the failure and how far the run had come.
export function syncOutcomeText(totals, format) {
  if (totals.error == null) return syncText(totals);
  const text = failureText('sync', totals.error);
  if (totals.batches === 0) return text;
  return `${text}. Stopped at ${format.count(totals.synced)} synced, ${format.count(totals.pending)} pending.`;
}
