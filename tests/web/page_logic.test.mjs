// The window page's rules that need no document: run with `node --test`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as rules from '../../web/js/rules.js';
import * as account from '../../web/js/account.js';
import { escapeHtml } from '../../web/js/text.js';
import { createCapture } from '../../web/js/capture.js';
import { createSettings } from '../../web/js/settings.js';
import { createState } from '../../web/js/state.js';

const job = (id, barcodes = [], extra = {}) => ({
  id,
  source: 'raw-proxy',
  label: 'job',
  capturedAt: '2026-12-14T13:00:00.000+00:00',
  barcodes,
  bytes: 10,
  forwarded: true,
  error: null,
  ...extra,
});
const code = (value) => ({ format: 'CODE_128', value });
const fixedFormat = { time: () => '14:00:00', count: (n) => `#${n}` };

test('escapeHtml replaces the five markup characters and nothing else', () => {
  const cases = [
    ['plain', 'plain'],
    ['<b>x</b>', '&lt;b&gt;x&lt;/b&gt;'],
    ['a & b', 'a &amp; b'],
    [`"quoted" 'single'`, '&quot;quoted&quot; &#039;single&#039;'],
    ['&amp;', '&amp;amp;'],
    [null, ''],
    [42, '42'],
  ];
  for (const [input, expected] of cases) assert.equal(escapeHtml(input), expected, String(input));
});

test('pill, hint and counters follow the capture state', () => {
  const running = { running: true, mode: 'both', jobs: 7, pending: 3 };
  const stopped = { running: false, mode: 'raw-proxy', jobs: 0, pending: 0 };
  const twoJobs = [job('a', [code('1'), code('2')]), job('b', [code('3')])];
  const cases = [
    // status, jobs, capture error -> pill text, live, hint, counters
    [null, [], null, 'Loading', false, 'Capture stopped', { jobs: 0, codes: 0, pending: 0 }],
    [null, twoJobs, null, 'Loading', false, '2 retained locally', { jobs: 2, codes: 3, pending: 0 }],
    [running, [], null, 'Capturing · both', true, 'Ready for print jobs', { jobs: 7, codes: 0, pending: 3 }],
    [running, twoJobs, null, 'Capturing · both', true, '2 retained locally', { jobs: 7, codes: 3, pending: 3 }],
    [running, twoJobs, 'bind RAW capture listener 127.0.0.1:9100', 'Capture error', false,
      'Capture unavailable: bind RAW capture listener 127.0.0.1:9100', { jobs: 7, codes: 3, pending: 3 }],
    [stopped, [], null, 'Stopped', false, 'Capture stopped', { jobs: 0, codes: 0, pending: 0 }],
  ];
  for (const [status, jobs, error, pillText, live, hint, counts] of cases) {
    const name = `${pillText} / ${hint}`;
    assert.deepEqual(rules.pillState(status, error), { text: pillText, live, warn: false }, name);
    assert.equal(rules.jobHint(status, jobs, error), hint, name);
    assert.deepEqual(rules.counters(status, jobs), counts, name);
  }
});

test('the status says when captured labels do not reach a printer', () => {
  const running = { running: true, mode: 'raw-proxy', jobs: 3, pending: 0, barcodes: 9 };
  const cases = [
    // forwarding, unforwarded, running -> pill text, live, warn
    ['ok', 0, true, 'Capturing · raw-proxy', true, false],
    ['off', 0, true, 'Capturing, not forwarding: choose a printer', true, true],
    ['failing', 1, true, 'Printer unreachable: 1 job not forwarded', true, true],
    ['failing', 12, true, 'Printer unreachable: 12 jobs not forwarded', true, true],
    ['failing', 12, false, 'Stopped', false, false],
  ];
  for (const [forwarding, unforwarded, isRunning, text, live, warn] of cases) {
    const status = { ...running, running: isRunning, forwarding, unforwarded };
    assert.deepEqual(rules.pillState(status, null), { text, live, warn }, `${forwarding} ${unforwarded}`);
  }
  // The barcodes are the core's count since start, not those of the listed jobs.
  assert.equal(rules.counters(running, [job('a', [code('1')])]).codes, 9);
});

test('capture-job events move the forwarding state as the core counts it', () => {
  const missed = (id) => job(id, [code(id)], { forwarded: false, error: 'forward connect failed: refused' });
  const status = (forwarding, unforwarded) => ({ running: true, mode: 'raw-proxy', jobs: 0, pending: 0, barcodes: 0, forwarding, unforwarded });
  const cases = [
    // name, before, events (in arrival order) -> forwarding, unforwarded, barcodes
    ['a missed job', status('ok', 0), [missed('a')], 'failing', 1, 1],
    ['another', status('failing', 1), [missed('a'), missed('b')], 'failing', 3, 2],
    ['a forwarded job after missed ones', status('failing', 2), [missed('a'), job('b')], 'ok', 0, 1],
    ['a missed job after a forwarded one', status('ok', 0), [job('a'), missed('b')], 'failing', 1, 1],
    ['nothing is missed without a printer', status('off', 0), [missed('a')], 'off', 0, 1],
    ['a route failure has no bytes', status('ok', 0), [missed('a'), job('f', [], { forwarded: false, bytes: 0 })], 'failing', 1, 1],
  ];
  for (const [name, before, events, forwarding, unforwarded, barcodes] of cases) {
    const after = rules.applyCaptureJobs([], before, events).status;
    assert.equal(after.forwarding, forwarding, name);
    assert.equal(after.unforwarded, unforwarded, name);
    assert.equal(after.barcodes, barcodes, name);
  }
});

test('Send again is offered for a job not forwarded while its bytes may be kept', () => {
  const missed = job('m<1>', [], { forwarded: false, error: 'forward connect failed: refused' });
  const cases = [
    // name, job, its preview -> offered
    ['not forwarded', missed, undefined, true],
    ['not forwarded, preview drawn', missed, { kind: 'zpl', count: 1 }, true],
    ['forwarded', job('f'), undefined, false],
    ['no bytes (a route failure)', { ...missed, bytes: 0 }, undefined, false],
    ['bytes no longer kept', missed, { kind: 'failed', error: rules.JOB_BYTES_GONE }, false],
    ['preview failed otherwise', missed, { kind: 'failed', error: 'no labels parsed' }, true],
  ];
  for (const [name, subject, preview, offered] of cases) {
    assert.equal(rules.canSendAgain(subject, preview), offered, name);
    if (preview !== undefined) continue;
    const html = rules.jobCardHtml(subject, fixedFormat);
    assert.equal(html.includes('>Send again</button>'), offered, `${name}: card`);
  }
  assert.match(rules.jobCardHtml(missed, fixedFormat), /<button type="button" class="send-again" data-send-again="m&lt;1&gt;">/);
  assert.equal(rules.failureText('resend', rules.JOB_BYTES_GONE), 'Not sent again: job bytes are no longer kept');
});

test('Send again asks the core to resend the job, then refreshes; a failure shows on the capture line', async () => {
  for (const failure of [null, 'no printer chosen to forward to']) {
    const asked = [];
    const call = async (command, args) => {
      asked.push([command, args]);
      if (command === 'resend_job' && failure) throw failure;
      return command === 'get_status' ? { running: true, pending: 0, jobs: 0 } : command === 'recent_jobs' ? [] : {};
    };
    const state = createState();
    const page = createCapture(state, () => {}, { call, settings: null });
    if (failure) await assert.rejects(page.sendAgain('job-1'));
    else await page.sendAgain('job-1');
    assert.deepEqual(asked[0], ['resend_job', { id: 'job-1' }]);
    assert.equal(asked.length, failure ? 1 : 3);
    assert.equal(state.actionFailure, failure ? `Not sent again: ${failure}` : '');
  }
});

test('barcode headline counts in singular and plural', () => {
  const cases = [
    [0, 'No supported barcode command detected', true],
    [1, '1 barcode detected', false],
    [3, '3 barcodes detected', false],
  ];
  for (const [n, text, warning] of cases) assert.deepEqual(rules.barcodeHeadline(n), { text, warning });
});

test('a job card shows markup in core texts as characters', () => {
  const html = rules.jobCardHtml(
    job('x', [code('<i>1</i>')], { label: '<b>bold</b>', source: 'spool-folder', forwarded: false, error: 'forward connect failed: <refused>' }),
    fixedFormat,
  );
  assert.match(html, /<span class="job-title">&lt;b&gt;bold&lt;\/b&gt;<\/span>/);
  assert.match(html, /<span class="chip">CODE_128 · &lt;i&gt;1&lt;\/i&gt;<\/span>/);
  assert.match(html, /#10 bytes · not forwarded · <span class="error">forward connect failed: &lt;refused&gt;<\/span>/);
  assert.doesNotMatch(html, /<b>|<i>/);
  const titled = rules.jobCardHtml(job('y', [code('<i>1</i>')]), fixedFormat);
  assert.match(titled, /<span class="job-title">&lt;i&gt;1&lt;\/i&gt;<\/span>/);
});

test('a card is titled by the file name, else the first barcode, else the first text of its label, else plainly; never by the sender', () => {
  const long = 'Q'.repeat(200);
  const cases = [
    // name, source, label, barcode values -> title, [the label's first text, once the page has it]
    ['a spool file', 'spool-folder', 'order-1187.zpl', ['1Z999'], 'order-1187.zpl'],
    ['a capture-printer file', 'cups-original', 'job-12.pdf', [], 'job-12.pdf'],
    ['a RAW job with barcodes', 'raw-proxy', '127.0.0.1:47736', ['00340434161094042557', 'X'], '00340434161094042557'],
    ['blank values are passed over', 'raw-proxy', '127.0.0.1:47736', ['  ', ' JJD01 '], 'JJD01'],
    ['a RAW job without barcodes', 'raw-proxy', '127.0.0.1:47736', [], 'Print job'],
    ['a job sent again', 'raw-proxy', '127.0.0.1:47736 (sent again)', ['1Z999'], '1Z999 (sent again)'],
    ['a spool file sent again', 'spool-folder', 'a.zpl (sent again)', [], 'a.zpl (sent again)'],
    ['a long value is cut', 'raw-proxy', '127.0.0.1:1', [long], `${'Q'.repeat(79)}…`],
    ['cut by characters, not halves of one', 'raw-proxy', '127.0.0.1:1', ['😀'.repeat(90)], `${'😀'.repeat(79)}…`],
    ['the label text without barcodes', 'raw-proxy', '127.0.0.1:1', [], 'DHL Paket', ' DHL Paket '],
    ['a barcode comes before the label text', 'raw-proxy', '127.0.0.1:1', ['1Z999'], '1Z999', 'DHL Paket'],
    ['a file name comes before it', 'spool-folder', 'a.zpl', [], 'a.zpl', 'DHL Paket'],
    ['a blank text is no title', 'raw-proxy', '127.0.0.1:1', [], 'Print job', '  '],
    ['a long text is cut', 'raw-proxy', '127.0.0.1:1', [], `${'Q'.repeat(79)}…`, long],
    ['sent again, titled by its text', 'raw-proxy', '127.0.0.1:1 (sent again)', [], 'Shop (sent again)', 'Shop'],
  ];
  for (const [name, source, label, values, title, labelText] of cases) {
    const subject = job('t', values.map(code), { source, label });
    assert.equal(rules.jobTitle(subject, labelText), title, name);
    if (source === 'raw-proxy') assert.ok(!rules.jobCardHtml(subject, fixedFormat).includes('127.0.0.1'), `${name}: card`);
  }
});

test('a job card without barcodes warns and shows no chips', () => {
  const html = rules.jobCardHtml(job('x'), fixedFormat);
  assert.match(html, /job-headline warning">No supported barcode command detected/);
  assert.doesNotMatch(html, /chip/);
  assert.match(html, /#10 bytes · forwarded<\/div>/);
  assert.equal(rules.EMPTY_JOBS_HTML, '<p class="empty">No jobs captured yet.</p>');
});

test('a captured job goes to the front once, and the list keeps 200', () => {
  const merge = (jobs, ...arrived) => rules.applyCaptureJobs(jobs, null, arrived).jobs.map((j) => j.id);
  const jobs = [job('a'), job('b'), job('c')];
  assert.deepEqual(merge(jobs, job('b')), ['b', 'a', 'c']);
  assert.deepEqual(merge(jobs, job('d')), ['d', 'a', 'b', 'c']);
  // Several at once, in the order the core announced them; the last word on a job counts.
  assert.deepEqual(merge(jobs, job('d'), job('e'), job('a')), ['a', 'e', 'd', 'b', 'c']);
  assert.deepEqual(merge(jobs, job('d'), job('e'), job('d')), ['d', 'e', 'a', 'b', 'c']);
  const full = Array.from({ length: rules.MAX_JOBS }, (_, i) => job(String(i)));
  const merged = merge(full, job('new'));
  assert.equal(merged.length, rules.MAX_JOBS);
  assert.equal(merged[0], 'new');
  assert.equal(merged.at(-1), String(rules.MAX_JOBS - 2));
  const burst = Array.from({ length: 250 }, (_, i) => job(`burst-${i}`));
  const afterBurst = merge(full, ...burst);
  assert.equal(afterBurst.length, rules.MAX_JOBS);
  assert.equal(afterBurst[0], 'burst-249');
  assert.equal(afterBurst.at(-1), 'burst-50');
});

test('capture-job events put their jobs on top and move the counters without asking the core', () => {
  const status = { running: true, mode: 'raw-proxy', jobs: 2, pending: 5 };
  const listed = [job('b', [code('1')]), job('c')];
  const cases = [
    // name, status, events -> ids, status jobs, status pending
    ['a new job with two barcodes', status, [job('a', [code('2'), code('3')])], ['a', 'b', 'c'], 3, 7],
    ['a new job without barcodes', status, [job('a')], ['a', 'b', 'c'], 3, 5],
    ['a job already listed moves up and counts nothing', status, [job('c', [code('4')])], ['c', 'b'], 2, 5],
    ['a batch counts each new job once', status,
      [job('a', [code('2')]), job('c'), job('d', [code('3')]), job('a', [code('2')])], ['a', 'd', 'c', 'b'], 4, 7],
    ['before the first status only the list changes', null, [job('a', [code('2')])], ['a', 'b', 'c'], null, null],
  ];
  for (const [name, before, events, ids, count, pending] of cases) {
    const after = rules.applyCaptureJobs(listed, before, events);
    assert.deepEqual(after.jobs.map((j) => j.id), ids, name);
    assert.equal(after.status?.jobs ?? null, count, name);
    assert.equal(after.status?.pending ?? null, pending, name);
    assert.deepEqual(listed.map((j) => j.id), ['b', 'c'], `${name}: the list it was given stays as it was`);
  }
  const full = Array.from({ length: rules.MAX_JOBS }, (_, i) => job(String(i)));
  const after = rules.applyCaptureJobs(full, { ...status, jobs: rules.MAX_JOBS }, [job('new', [code('9')])]);
  assert.equal(after.jobs.length, rules.MAX_JOBS);
  assert.equal(after.status.jobs, rules.MAX_JOBS);
  assert.equal(after.status.pending, 6);
});

// Applies `listChanges` to a list of keys as the page applies it to its cards.
function applyChanges(shown, changes, keyOf) {
  const list = shown.filter((key) => !changes.remove.includes(key));
  for (const { item, before } of changes.place) {
    const key = keyOf(item);
    const from = list.indexOf(key);
    if (from !== -1) list.splice(from, 1);
    list.splice(before == null ? list.length : list.indexOf(before), 0, key);
  }
  return list;
}

test('the job list changes only the cards whose jobs came, went or moved', () => {
  const ids = (text) => (text ? text.split('') : []);
  const cases = [
    // name, shown, wanted, removed, placed
    ['nothing changed', 'abcd', 'abcd', '', ''],
    ['a new job on top of a full list', 'abcd', 'xabc', 'd', 'x'],
    ['a listed job moves to the top', 'abcd', 'cabd', '', 'c'],
    ['the refresh of an empty list', '', 'abc', '', 'abc'],
    ['everything replaced', 'abc', 'xyz', 'abc', 'xyz'],
    ['jobs gone from the middle', 'abcde', 'ace', 'bd', ''],
    ['new jobs between old ones', 'ace', 'abcde', '', 'bd'],
    ['all gone', 'abc', '', 'abc', ''],
  ];
  for (const [name, shown, wanted, removed, placed] of cases) {
    const items = ids(wanted).map((id) => ({ id }));
    const changes = rules.listChanges(ids(shown), items, (item) => item.id);
    assert.deepEqual(changes.remove, ids(removed), name);
    assert.deepEqual(changes.place.map((p) => p.item.id), ids(placed), name);
    assert.deepEqual(applyChanges(ids(shown), changes, (item) => item.id), ids(wanted), name);
  }
  const full = Array.from({ length: rules.MAX_JOBS }, (_, i) => `j${i}`);
  const merged = rules.applyCaptureJobs(full.map((id) => ({ id })), null, [{ id: 'new' }]).jobs;
  const changes = rules.listChanges(full, merged, (item) => item.id);
  assert.deepEqual(changes.remove, [`j${rules.MAX_JOBS - 1}`]);
  assert.deepEqual(changes.place, [{ item: { id: 'new' }, before: 'j0' }]);
});

test('a refreshed job record that reads the same keeps its card', () => {
  const first = job('a', [code('1')]);
  assert.ok(rules.sameJob(first, JSON.parse(JSON.stringify(first))));
  assert.ok(!rules.sameJob(first, { ...first, error: 'forward connect failed: refused' }));
});

const network = { name: 'Zebra_Net', port: 'socket://10.0.0.50:9100', address: '10.0.0.50:9100', isVirtual: false };
const usb = { name: 'Zebra_USB', port: 'usb://Zebra/ZD420', address: null, isVirtual: false };
const bare = { name: 'Plain', port: '', address: null, isVirtual: false };
const capture = { name: 'BrimTrace-Print', port: 'socket://127.0.0.1:9100', address: '127.0.0.1:9100', isVirtual: true };

test('printer choices leave out the capture printer and name each queue with its endpoint', () => {
  const candidates = rules.printerCandidates([network, capture, usb, bare]);
  assert.deepEqual(candidates.map((p) => p.name), ['Zebra_Net', 'Zebra_USB', 'Plain']);
  assert.deepEqual(candidates.map(rules.printerChoiceText), [
    'Zebra_Net · 10.0.0.50:9100',
    'Zebra_USB · usb://Zebra/ZD420',
    'Plain',
  ]);
  assert.equal(
    rules.printerOptionsHtml([usb]),
    '<option value="">Choose a printer…</option><option value="Zebra_USB">Zebra_USB · usb://Zebra/ZD420</option>',
  );
  assert.equal(rules.printerOptionsHtml([]), '<option value="">No installed printers found</option>');
  assert.match(rules.printerOptionsHtml([{ ...bare, name: 'a"<b>' }]), /value="a&quot;&lt;b&gt;">a&quot;&lt;b&gt;</);
});

test('forward printer help text takes the first rule that holds', () => {
  const candidates = [network, usb];
  const cases = [
    [network, candidates, '', 'Detected RAW network endpoint: 10.0.0.50:9100'],
    [usb, candidates, 'Gone', 'No RAW/TCP address was exposed for this queue. Enter the printer IP:9100 manually.'],
    [null, candidates, 'Gone',
      'Previously selected printer "Gone" is not installed or available. Add it in system printer settings, then Refresh printers.'],
    [null, [], 'Gone',
      'Previously selected printer "Gone" is not installed or available. Add it in system printer settings, then Refresh printers.'],
    [null, candidates, 'Zebra_USB', 'Select the physical printer that should receive the original print bytes.'],
    [null, candidates, '', 'Select the physical printer that should receive the original print bytes.'],
    [null, [], '', 'No installed CUPS printers were found. Add the physical printer in system settings, then Refresh printers.'],
  ];
  for (const [selected, list, saved, expected] of cases) {
    assert.equal(rules.forwardPrinterHelp(selected, list, saved), expected, `${selected?.name} ${saved}`);
  }
});

test('the printer state line follows the capture printer status', () => {
  const cases = [
    [null, { text: 'Printer status unavailable.', tone: null }],
    [{ installed: true, name: 'BrimTrace-Print', detail: 'BrimTrace Print is ready.' }, { text: 'BrimTrace Print is ready.', tone: 'ready' }],
    [{ installed: false, name: 'BrimTrace-Print', detail: 'Not installed.' }, { text: 'Not installed.', tone: null }],
  ];
  for (const [status, line] of cases) assert.deepEqual(rules.printerStatusLine(status), line);
});

test('choosing a printer fills, empties or keeps the RAW/TCP destination', () => {
  const printers = [network, usb, capture];
  const cases = [
    ['Zebra_Net', '1.2.3.4:9100', '10.0.0.50:9100'],
    ['Zebra_USB', '1.2.3.4:9100', ''],
    ['', '1.2.3.4:9100', '1.2.3.4:9100'],
  ];
  for (const [name, current, expected] of cases) assert.equal(rules.forwardAddrForChoice(printers, name, current), expected, name);
});

test('form values replace only the form keys, trimmed, and pass the rest through', () => {
  const settings = {
    mode: 'raw-proxy', listenAddr: '127.0.0.1:9100', forwardAddr: '', forwardPrinter: '', spoolDir: '/s',
    apiBaseUrl: 'https://api', issuer: 'https://id', clientId: 'c', stationId: '', installationId: 'i-1', deviceId: 'd-1',
  };
  const form = {
    mode: 'both', forwardPrinter: ' Zebra ', listenAddr: ' 127.0.0.1:9200 ', forwardAddr: '\t10.0.0.5:9100\n',
    spoolDir: ' /spool ', apiBaseUrl: 'https://api2 ', issuer: ' https://id2', clientId: ' c2 ', stationId: '  ',
  };
  const values = rules.formValues(settings, form);
  assert.deepEqual(values, {
    mode: 'both', listenAddr: '127.0.0.1:9200', forwardAddr: '10.0.0.5:9100', forwardPrinter: ' Zebra ', spoolDir: '/spool',
    apiBaseUrl: 'https://api2', issuer: 'https://id2', clientId: 'c2', stationId: '', installationId: 'i-1', deviceId: 'd-1',
  });
  assert.deepEqual(Object.keys(values), Object.keys(settings));
  // The automatic-upload box is a form key too, written into its place among the settings.
  const withBox = rules.formValues({ ...settings, autoUpload: false }, { ...form, autoUpload: true });
  assert.equal(withBox.autoUpload, true);
  assert.deepEqual(Object.keys(withBox), [...Object.keys(settings), 'autoUpload']);
});

test('login URL, poll outcome and sync line', () => {
  assert.deepEqual(account.loginOutcome('authorized'), { state: 'Signed in to BrimTrace.', clearCode: true });
  assert.deepEqual(account.loginOutcome('expired'), { state: 'Login expired.', clearCode: false });
  assert.deepEqual(account.loginOutcome('denied'), { state: 'Login denied.', clearCode: false });
  assert.equal(account.loginOutcome('pending'), null);
  assert.equal(account.loginUrl({ verificationUri: 'http://a/device', verificationUriComplete: 'http://a/device?c=1' }), 'http://a/device?c=1');
  assert.equal(account.loginUrl({ verificationUri: 'http://a/device', verificationUriComplete: '' }), 'http://a/device');
  assert.equal(account.loginUrl({ verificationUri: 'http://a/device', verificationUriComplete: null }), 'http://a/device');
  assert.equal(rules.syncText({ synced: 4, pending: 0 }), 'Synced 4. 0 pending.');
});

// Lets the promises that are ready run.
const settle = () => new Promise((resolve) => {
  setTimeout(resolve, 0);
});

// A sign-in flow on a scripted bridge and hand-driven timers.
// `open`: 'works', 'fails' or 'hangs' (a browser that never answers).
function loginHarness({ interval = 5, polls = [], open = 'works' } = {}) {
  const shown = account.initialAccount();
  const opened = [];
  const timers = new Map();
  let nextTimer = 1;
  let codes = 0;
  let renders = 0;
  const call = async (cmd) => {
    if (cmd === 'begin_login') {
      codes += 1;
      return { userCode: `CODE-${codes}`, verificationUri: 'http://id/device', verificationUriComplete: `http://id/device?c=${codes}`, expiresIn: 600, interval };
    }
    const next = polls.shift();
    if (next instanceof Error) throw next.message;
    return { status: next ?? 'pending' };
  };
  const openUrl = (url) => {
    if (open === 'fails') return Promise.reject('Operation not supported');
    if (open === 'hangs') return new Promise(() => {});
    opened.push(url);
    return Promise.resolve();
  };
  const copied = [];
  const later = [];
  const copy = async (text) => copied.push(text);
  const flow = account.createAccount({ call, openUrl, copy }, shown, () => (renders += 1), {
    setInterval: (fn, ms) => (timers.set(nextTimer, { fn, ms }), nextTimer++),
    clearInterval: (id) => timers.delete(id),
    setTimeout: (fn) => later.push(fn),
  });
  const tick = async () => {
    for (const { fn } of [...timers.values()]) await fn();
  };
  return { flow, shown, opened, copied, later, timers, tick, renders: () => renders };
}

test('login polls every max(3, interval) seconds', async () => {
  for (const [interval, ms] of [[1, 3000], [3, 3000], [5, 5000], [10, 10000], [null, 3000]]) {
    const h = loginHarness({ interval });
    await h.flow.signIn();
    assert.deepEqual([...h.timers.values()].map((t) => t.ms), [ms], String(interval));
  }
});

test('login shows the code, opens the browser and ends on a final answer', async () => {
  const cases = [
    // poll answers -> state line, code line, timer still running
    [['pending', 'authorized'], 'Signed in to BrimTrace.', '', false],
    [['expired'], 'Login expired.', 'CODE-1', false],
    [['denied'], 'Login denied.', 'CODE-1', false],
    [[new Error('token request failed with 500'), 'pending'], 'token request failed with 500', 'CODE-1', true],
    [['pending', new Error('poll failed')], 'poll failed', 'CODE-1', true],
  ];
  for (const [polls, state, userCode, running] of cases) {
    const h = loginHarness({ polls: [...polls] });
    await h.flow.signIn();
    assert.equal(h.shown.code, 'CODE-1');
    assert.equal(h.shown.text, 'Authorize this device in your browser…');
    assert.equal(h.shown.url, 'http://id/device');
    assert.equal(h.shown.note, '');
    assert.deepEqual(h.opened, ['http://id/device?c=1']);
    const renders = h.renders();
    for (let i = 0; i < polls.length; i += 1) await h.tick();
    assert.ok(h.renders() > renders, `${polls.join()}: the page is drawn again`);
    assert.equal(h.shown.text, state, polls.join());
    assert.equal(h.shown.code, userCode, polls.join());
    assert.equal(h.timers.size, running ? 1 : 0, polls.join());
  }
});

test('pressing Sign in twice leaves one poll timer', async () => {
  const h = loginHarness();
  await h.flow.signIn();
  await h.flow.signIn();
  assert.equal(h.timers.size, 1);
  assert.equal(h.shown.code, 'CODE-2');
});

test('sign-in without a browser shows the address and the code and still polls to the end', async () => {
  for (const open of ['fails', 'hangs']) {
    const h = loginHarness({ open, polls: ['pending', 'authorized'] });
    const pressed = h.flow.signIn();
    if (open === 'fails') await pressed; // resolves: a missing browser is no failure of the sign-in
    else await settle();
    assert.equal(h.timers.size, 1, open);
    assert.equal(h.shown.code, 'CODE-1', open);
    assert.equal(h.shown.url, 'http://id/device', open);
    assert.equal(h.shown.text, 'Authorize this device in your browser…', open);
    const note = open === 'fails'
      ? 'No browser opened (Operation not supported). Open the address on any device and enter the code.'
      : '';
    assert.equal(h.shown.note, note, open);
    await h.tick();
    await h.tick();
    assert.equal(h.shown.text, 'Signed in to BrimTrace.', open);
    assert.deepEqual([h.shown.code, h.shown.url, h.shown.note, h.timers.size], ['', '', '', 0], open);
  }
});

test('a browser that fails after a newer sign-in began leaves that one alone', async () => {
  const shown = account.initialAccount();
  let failOpen = null;
  let codes = 0;
  const flow = account.createAccount(
    {
      call: async () => ({ userCode: `CODE-${(codes += 1)}`, verificationUri: 'http://id/device', interval: 5 }),
      openUrl: () => {
        if (codes > 1) return Promise.resolve();
        return new Promise((_, reject) => {
          failOpen = reject;
        });
      },
    },
    shown,
    () => {},
    { setInterval: () => codes, clearInterval: () => {} },
  );
  const first = flow.signIn();
  await settle();
  await flow.signIn();
  failOpen('Operation not supported');
  await first;
  assert.equal(shown.code, 'CODE-2');
  assert.equal(shown.note, '');
});

test('the copy buttons copy the address or the code and say so for a moment', async () => {
  const h = loginHarness();
  await h.flow.copyShown('code'); // nothing shown yet: nothing copied
  assert.deepEqual(h.copied, []);
  await h.flow.signIn();
  await h.flow.copyShown('url');
  assert.equal(h.shown.copied, 'url');
  await h.flow.copyShown('code');
  assert.deepEqual(h.copied, ['http://id/device', 'CODE-1']);
  assert.equal(h.shown.copied, 'code');
  h.later[0](); // the address's moment ends after the code was copied: the code's "Copied" stays
  assert.equal(h.shown.copied, 'code');
  h.later[1]();
  assert.equal(h.shown.copied, '');
});

test('a failed action says what did not happen, with the error text', () => {
  const cases = [
    ['save', 'invalid argument config: missing key "clientId"', 'Settings not saved: invalid argument config: missing key "clientId"'],
    ['stop', 'stop capture', 'Capture not stopped: stop capture'],
    ['sync', 'not signed in to BrimTrace', 'Sync failed: not signed in to BrimTrace'],
    ['login', new Error('request device code'), 'Sign-in failed: request device code'],
  ];
  for (const [action, error, text] of cases) assert.equal(rules.failureText(action, error), text, action);
});

test('a Sign in whose login cannot begin says so and starts no polling', async () => {
  const shown = account.initialAccount();
  let renders = 0;
  const flow = account.createAccount(
    { call: async () => { throw 'request device code'; }, openUrl: async () => assert.fail('nothing to open') },
    shown,
    () => (renders += 1),
    { setInterval: () => assert.fail('no polling'), clearInterval: () => {} },
  );
  await flow.signIn();
  assert.equal(shown.text, 'Sign-in failed: request device code');
  assert.equal(shown.code, '');
  assert.ok(renders > 0);
});

// A stand-in bridge whose sync_pending answers come from a script: results, or texts to fail with.
function scriptedSync(answers) {
  const calls = [];
  const call = async (command) => {
    calls.push(command);
    const next = answers.shift();
    assert.ok(next !== undefined, 'no more batches were expected');
    if (typeof next === 'string') throw next;
    return next;
  };
  return { call, calls };
}

test('Sync now runs batches until the queue is empty, a batch makes no progress or one fails', async () => {
  const ok = (synced, pending) => ({ synced, pending });
  const cases = [
    // name, answers, reports (synced/pending after each batch that is followed by another), outcome
    ['empty queue', [ok(0, 0)], [], { synced: 0, pending: 0, batches: 1, error: null }],
    ['one batch', [ok(40, 0)], [], { synced: 40, pending: 0, batches: 1, error: null }],
    ['250 in three batches', [ok(100, 150), ok(100, 50), ok(50, 0)], [[100, 150], [200, 50]],
      { synced: 250, pending: 0, batches: 3, error: null }],
    ['only rejected events left', [ok(100, 30), ok(0, 30)], [[100, 30]], { synced: 100, pending: 30, batches: 2, error: null }],
    ['service takes nothing at all', [ok(0, 250)], [], { synced: 0, pending: 250, batches: 1, error: null }],
    // Acknowledgements that shrink nothing (ids no longer queued) must not keep the run going.
    ['queue stops shrinking', [ok(100, 150), ok(5, 150)], [[100, 150]], { synced: 105, pending: 150, batches: 2, error: null }],
    ['fails at once', ['not signed in to BrimTrace'], [], { synced: 0, pending: null, batches: 0, error: 'not signed in to BrimTrace' }],
    ['fails midway', [ok(100, 4900), ok(100, 4800), 'sync print scans'], [[100, 4900], [200, 4800]],
      { synced: 200, pending: 4800, batches: 2, error: 'sync print scans' }],
  ];
  for (const [name, answers, reports, outcome] of cases) {
    const bridge = scriptedSync([...answers]);
    const seen = [];
    const totals = await rules.runSync(bridge.call, (t) => seen.push([t.synced, t.pending]));
    assert.deepEqual(totals, outcome, name);
    assert.deepEqual(seen, reports, name);
    assert.equal(bridge.calls.length, answers.length, name);
    assert.ok(bridge.calls.every((command) => command === 'sync_pending'), name);
  }
});

test('the sync line shows progress, the totals of the run, or where it stopped', () => {
  const english = { count: (n) => Number(n).toLocaleString('en-US') };
  const cases = [
    [rules.syncProgressText({ synced: 300, pending: 4700 }, english), 'Uploading… 300 synced, 4,700 pending.'],
    [rules.syncOutcomeText({ synced: 5000, pending: 0, batches: 50, error: null }, english), 'Synced 5000. 0 pending.'],
    [rules.syncOutcomeText({ synced: 0, pending: null, batches: 0, error: 'not signed in to BrimTrace' }, english),
      'Sync failed: not signed in to BrimTrace'],
    [rules.syncOutcomeText({ synced: 1200, pending: 3800, batches: 12, error: 'sync print scans' }, english),
      'Sync failed: sync print scans. Stopped at 1,200 synced, 3,800 pending.'],
    [account.autoUploadText('upload', { synced: 100, pending: 20 }), 'Uploaded automatically: 100 synced, 20 pending.'],
    [account.autoUploadText('upload-failed', { error: 'BrimTrace sync failed with 503' }),
      'Automatic upload failed: BrimTrace sync failed with 503'],
  ];
  for (const [text, expected] of cases) assert.equal(text, expected);
});

test('status refreshes ask the core one at a time, and one asked for meanwhile runs once after', async () => {
  const asked = [];
  const answers = [];
  // The core answers only when the test says so.
  const call = (command) => new Promise((resolve) => {
    asked.push(command);
    answers.push(() => resolve(command === 'get_status' ? { running: true, pending: 0, jobs: 0 } : []));
  });
  const page = createCapture(createState(), () => {}, { call, settings: null });
  const first = page.refresh();
  const timer = [page.refresh(), page.refresh(), page.refresh()];
  await Promise.resolve();
  assert.deepEqual(asked, ['get_status']);
  // Answer everything as it is asked, until nothing more is.
  for (let answered = 0; answered < answers.length; answered += 1) {
    answers[answered]();
    await new Promise((resolve) => {
      setTimeout(resolve, 0);
    });
  }
  await Promise.all([first, ...timer]);
  assert.deepEqual(asked, ['get_status', 'recent_jobs', 'get_status', 'recent_jobs']);
});

test('a capture that cannot start says why beside the buttons, and Save settings starts it again', async () => {
  const reason = 'bind RAW capture listener 127.0.0.1:9100';
  assert.equal(rules.captureErrorLine(null), '');
  assert.equal(rules.captureErrorLine(reason), `Capture did not start: ${reason}`);

  const cases = [
    // name, the start at page start fails, then Stop pressed -> the calls of Save settings
    ['capture runs', false, false, ['save_config', 'stop_capture', 'start_capture', 'get_status', 'recent_jobs']],
    ['capture could not start', true, false, ['save_config', 'stop_capture', 'start_capture', 'get_status', 'recent_jobs']],
    ['capture was stopped', false, true, ['save_config', 'get_status', 'recent_jobs']],
    ['a failed start, then Stop', true, true, ['save_config', 'get_status', 'recent_jobs']],
  ];
  for (const [name, startFails, stopped, calls] of cases) {
    let running = false;
    let failStart = startFails;
    const asked = [];
    const call = async (command) => {
      asked.push(command);
      if (command === 'start_capture') {
        if (failStart) throw reason;
        running = true;
      }
      if (command === 'stop_capture') running = false;
      if (command === 'get_status') return { running, mode: 'raw-proxy', pending: 0, jobs: 0 };
      return command === 'recent_jobs' ? [] : null;
    };
    const state = createState();
    const settings = { save: () => call('save_config'), fill: () => {} };
    const page = createCapture(state, () => {}, { call, settings });
    await page.start();
    assert.equal(state.captureError, startFails ? reason : null, name);
    if (stopped) await page.stopButton();
    failStart = false; // the saved settings mend what failed
    asked.length = 0;
    await page.saveButton();
    assert.deepEqual(asked, calls, name);
    assert.equal(state.captureError, null, name);
    assert.equal(state.status.running, !stopped, name);
  }
});

test('Tab and Shift+Tab go round the dialog and come back in from outside', () => {
  const cases = [
    // count, index, backwards -> next
    [3, 0, false, 1],
    [3, 2, false, 0],
    [3, 0, true, 2],
    [3, 1, true, 0],
    [3, -1, false, 0],
    [3, -1, true, 2],
    [1, 0, false, 0],
    [1, 0, true, 0],
    [0, -1, false, null],
  ];
  for (const [count, index, backwards, next] of cases) {
    assert.equal(rules.dialogFocusStep(count, index, backwards), next, `${count} ${index} ${backwards}`);
  }
});

test('keep capturing when closed is saved as the window setting; a failed save keeps the old one and says why', async () => {
  for (const failure of [null, 'save window settings /data/window.json: disk full']) {
    const asked = [];
    const call = async (command, args) => {
      asked.push([command, args]);
      if (command === 'save_window_settings' && failure) throw failure;
      return command === 'window_settings' ? { keepCapturingWhenClosed: false } : args;
    };
    const state = createState();
    const settings = createSettings(state, () => {}, { call, chosenName: () => '' });
    const page = createCapture(state, () => {}, { call, settings });
    await settings.loadWindow();
    if (failure) await assert.rejects(page.keepCapturingChanged(true));
    else await page.keepCapturingChanged(true);
    assert.deepEqual(asked[1], ['save_window_settings', { keepCapturingWhenClosed: true }]);
    assert.deepEqual(state.windowSettings, { keepCapturingWhenClosed: !failure });
    assert.equal(state.actionFailure, failure ? `Settings not saved: ${failure}` : '');
  }
});

test('a close while capturing is asked once; the answer keeps the window or quits', async () => {
  const asked = [];
  const state = createState();
  const page = createCapture(state, () => {}, { call: async (command) => asked.push(command), settings: null });
  page.closeRequested();
  assert.equal(state.closeAsked, true);
  await page.keepOpen();
  await page.keepOpen(); // Escape after the button: nothing more to answer
  assert.equal(state.closeAsked, false);
  await page.quit();
  assert.deepEqual(asked, ['keep_window_open', 'quit']);
});
