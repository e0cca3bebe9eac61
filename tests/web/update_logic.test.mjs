// The update box's rules and flows, with the shell and the document replaced by recorders.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as updateBox from '../../web/js/update-box.js';

test('versions compare piece by piece by the number each piece starts with', () => {
  const cases = [
    // left, right, expected
    ['1.10.0', '1.9.9', 1],
    ['0.1.7.0', '0.1.7', 0],
    ['0.1.7', '0.1.7.1', -1],
    ['0.1.8-beta', '0.1.8', 0],
    ['0.1.8-beta', '0.1.7', 1],
    ['beta.2', '0.2', 0],
    ['0.02', '0.2', 0],
    ['', '0', 0],
    ['2', '10', -1],
    ['1.99999999999999999999', '1.99999999999999999998', 1],
  ];
  for (const [left, right, expected] of cases) {
    assert.equal(updateBox.compareVersions(left, right), expected, `${left} vs ${right}`);
    assert.equal(updateBox.compareVersions(right, left), 0 - expected, `${right} vs ${left}`);
  }
});

test('the progress bar follows the download events', () => {
  const started = (contentLength) => ({ event: 'Started', data: contentLength == null ? {} : { contentLength } });
  const chunk = (chunkLength) => ({ event: 'Progress', data: { chunkLength } });
  const finished = { event: 'Finished' };
  const cases = [
    // name, events, percent after each event
    ['a total of 1000 bytes', [started(1000), chunk(50), chunk(450), chunk(490), chunk(10), finished], [10, 10, 50, 92, 92, 100]],
    ['no total', [started(null), chunk(5000), chunk(5000), finished], [10, 10, 10, 100]],
    ['a total of zero', [started(0), chunk(1), finished], [10, 10, 100]],
    ['halves round up', [started(200), chunk(25), chunk(2)], [10, 13, 14]],
    ['just under a half rounds down', [started(1000), chunk(124)], [10, 12]],
  ];
  for (const [name, events, expected] of cases) {
    let progress = { total: 0, received: 0, percent: 8 };
    const seen = events.map((event) => (progress = updateBox.nextDownloadProgress(progress, event)).percent);
    assert.deepEqual(seen, expected, name);
  }
});

test('the feed offers a download only for a newer version and this platform', () => {
  const deb = 'linux-x86_64-deb';
  const download = { [deb]: { url: 'https://example.test/brimtrace-print_0.2.0_amd64.deb' } };
  const cases = [
    // name, feed, key, offer
    ['newer with a download', { version: '0.2.0', downloads: download }, deb,
      { version: '0.2.0', url: download[deb].url }],
    ['same version', { version: '0.1.7', downloads: download }, deb, null],
    ['same version with a zero piece', { version: '0.1.7.0', downloads: download }, deb, null],
    ['older version', { version: '0.1.6', downloads: download }, deb, null],
    ['no version', { downloads: download }, deb, null],
    ['empty version', { version: '', downloads: download }, deb, null],
    ['version not text', { version: 2, downloads: download }, deb, null],
    ['no platform key', { version: '0.2.0', downloads: download }, null, null],
    ['other platform only', { version: '0.2.0', downloads: { 'windows-x86_64': { url: 'https://x.test/a.exe' } } }, deb, null],
    ['entry without url', { version: '0.2.0', downloads: { [deb]: {} } }, deb, null],
    ['empty url', { version: '0.2.0', downloads: { [deb]: { url: '' } } }, deb, null],
    ['no downloads', { version: '0.2.0' }, deb, null],
    ['not an object', null, deb, null],
  ];
  for (const [name, feed, key, offer] of cases) assert.deepEqual(updateBox.feedOffer(feed, '0.1.7', key), offer, name);
});

test('the feed key comes from the package kind, then the user agent', () => {
  const linux = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';
  const windows = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36';
  const cases = [
    ['deb', linux, 'linux-x86_64-deb'],
    [null, windows, 'windows-x86_64'],
    [null, linux, null],
    ['rpm', linux, null],
    ['appimage', linux, null],
  ];
  for (const [kind, agent, key] of cases) assert.equal(updateBox.feedPlatformKey(kind, agent), key, `${kind} ${agent}`);
});

test('a feed answer other than success, or not JSON, fails with the text the user sees', () => {
  assert.deepEqual(updateBox.parseReleaseFeed({ status: 200, body: '{"version":"1"}' }), { version: '1' });
  assert.throws(() => updateBox.parseReleaseFeed({ status: 500, body: '' }), { message: 'release feed returned HTTP 500' });
  assert.throws(() => updateBox.parseReleaseFeed({ status: 304, body: '' }), { message: 'release feed returned HTTP 304' });
  assert.throws(() => updateBox.parseReleaseFeed({ status: 200, body: '<html>' }), { message: 'release feed is not JSON' });
});

// A shell whose answers a test sets, recording what the box asked of it.
function fakeShell(answers) {
  const calls = [];
  const answer = (name, ...args) => {
    calls.push([name, ...args]);
    const value = answers[name];
    return typeof value === 'function' ? value(...args) : Promise.resolve(value);
  };
  const shell = {
    appVersion: () => answer('appVersion'),
    bundleType: () => answer('bundleType'),
    checkUpdate: () => answer('checkUpdate'),
    releaseFeed: () => answer('releaseFeed'),
    downloadAndInstall: (onEvent) => answer('downloadAndInstall', onEvent),
    restart: () => answer('restart'),
    openUrl: (url) => answer('openUrl', url),
  };
  return { shell, calls, names: () => calls.map(([name]) => name) };
}

// The update box as the user reads it: after each render, what changed in its texts and bar.
function recordingView(update) {
  const view = { label: null, states: [], checkEnabled: true, install: null, installEnabled: true, bars: [] };
  let lastText = update.text;
  let lastBar = update.progress;
  const render = () => {
    view.label = update.label;
    if (update.text !== lastText) view.states.push((lastText = update.text));
    if (update.progress !== lastBar) view.bars.push((lastBar = update.progress));
    view.checkEnabled = !update.checking;
    view.install = update.install;
    view.installEnabled = !update.installing;
  };
  return { view, render };
}

const feedAnswer = (feed, status = 200) => ({ status, body: JSON.stringify(feed) });
const debFeed = feedAnswer({ version: '0.2.0', downloads: { 'linux-x86_64-deb': { url: 'https://example.test/p.deb' } } });
const linuxAgent = 'Mozilla/5.0 (X11; Linux x86_64)';

function newBox(answers, { running = false } = {}) {
  const fake = fakeShell({ appVersion: '0.1.7', ...answers });
  const update = updateBox.initialUpdate();
  const { view, render } = recordingView(update);
  const box = updateBox.createUpdateBox(fake.shell, update, render, { captureRunning: () => running, userAgent: linuxAgent });
  return { box, fake, view, update };
}

async function startedBox(answers, options) {
  const started = newBox(answers, options);
  await started.box.showVersion();
  return started;
}

test('checks: which source is asked and what the box shows', async () => {
  const offer = { version: '0.2.0', currentVersion: '0.1.7', notes: '', pubDate: '' };
  const cases = [
    // name, shell answers, quiet, expected shell calls after start-up, last state, install button
    ['a Debian package reads only the feed', { bundleType: 'deb', releaseFeed: debFeed }, false,
      ['releaseFeed'], 'Version 0.2.0 is available.', 'Open installer'],
    ['an updater offer wins before the feed', { bundleType: null, checkUpdate: offer }, false,
      ['checkUpdate'], 'Version 0.2.0 is available.', 'Download & restart'],
    ['without a package the feed offers nothing', { bundleType: null, checkUpdate: null, releaseFeed: debFeed }, true,
      ['checkUpdate', 'releaseFeed'], 'BrimTrace Print 0.1.7 is up to date.', null],
    ['a failing updater falls back to the feed',
      { bundleType: () => Promise.reject('no package'), checkUpdate: () => Promise.reject('offline'), releaseFeed: feedAnswer({ version: '0.1.7' }) },
      false, ['checkUpdate', 'releaseFeed'], 'BrimTrace Print 0.1.7 is up to date.', null],
    ['a manual check shows why the feed failed', { bundleType: 'deb', releaseFeed: feedAnswer({}, 500) }, false,
      ['releaseFeed'], 'Update check failed: release feed returned HTTP 500', null],
    ['an unreachable feed names the shell error', { bundleType: 'deb', releaseFeed: () => Promise.reject('read release feed https://x.test/release.json') }, false,
      ['releaseFeed'], 'Update check failed: read release feed https://x.test/release.json', null],
    ['a quiet check says it is unavailable', { bundleType: 'deb', releaseFeed: { status: 200, body: 'not json' } }, true,
      ['releaseFeed'], 'Automatic update check unavailable. You can retry manually.', null],
  ];
  for (const [name, answers, quiet, calls, state, install] of cases) {
    const { box, fake, view } = await startedBox(answers);
    const before = fake.calls.length;
    await box.check(quiet);
    assert.deepEqual(fake.names().slice(before), calls, name);
    assert.equal(view.states[0], quiet ? 'Checking quietly for updates…' : 'Checking for updates…', name);
    assert.equal(view.states.at(-1), state, name);
    assert.equal(view.install, install, name);
    assert.equal(view.checkEnabled, true, name);
  }
});

test('the running version is the one the program gives', async () => {
  const { box, fake, view, update } = newBox({ appVersion: '0.3.0', bundleType: null, checkUpdate: null,
    releaseFeed: feedAnswer({ version: '0.3.0' }) });
  assert.equal(update.label, 'Version …');
  assert.equal(update.version, null);
  // A check pressed before start-up showed the version asks the program for it.
  await box.check(false);
  assert.equal(view.states.at(-1), 'BrimTrace Print 0.3.0 is up to date.');
  await box.showVersion();
  assert.equal(view.label, 'Version 0.3.0');
  assert.equal(fake.names().filter((name) => name === 'appVersion').length, 1);

  const failing = newBox({ appVersion: () => Promise.reject('no answer'), bundleType: null, checkUpdate: null,
    releaseFeed: feedAnswer({ version: '0.3.0' }) });
  await failing.box.check(false);
  assert.equal(failing.view.states.at(-1), 'Update check failed: no answer');
  await assert.rejects(failing.box.showVersion());
  assert.equal(failing.update.label, 'Version …');
});

test('the version label names the package kind when the shell knows it', async () => {
  for (const [kind, label] of [['deb', 'Version 0.1.7 · deb'], [null, 'Version 0.1.7']]) {
    const { view } = await startedBox({ bundleType: kind });
    assert.equal(view.label, label);
  }
  const { view } = await startedBox({ appVersion: '0.3.0', bundleType: () => Promise.reject('unknown') });
  assert.equal(view.label, 'Version 0.3.0');
});

test('a failed check after an offer leaves the button but forgets the offer', async () => {
  let feed = debFeed;
  const { box, fake, view } = await startedBox({ bundleType: 'deb', releaseFeed: () => Promise.resolve(feed) });
  await box.check(false);
  assert.equal(view.install, 'Open installer');
  feed = feedAnswer({}, 503);
  await box.check(false);
  assert.equal(view.install, 'Open installer');
  const before = fake.calls.length;
  const states = view.states.length;
  await box.install();
  assert.equal(fake.calls.length, before);
  assert.equal(view.states.length, states);
});

test('a feed offer opens the installer in the browser and nothing else', async () => {
  const { box, fake, view } = await startedBox({ bundleType: 'deb', releaseFeed: debFeed, openUrl: () => Promise.reject('no browser') });
  await box.check(true);
  await box.install();
  assert.deepEqual(fake.calls.at(-1), ['openUrl', 'https://example.test/p.deb']);
  assert.equal(view.states.at(-1), 'Opening the current BrimTrace Print installer…');
  assert.deepEqual(view.bars, []);
});

const updaterOffer = { version: '0.2.0' };
const events = (...list) => (onEvent) => {
  for (const event of list) onEvent(event);
  return Promise.resolve();
};

test('installing an updater offer', async (t) => {
  await t.test('while capture runs it asks to stop capture and downloads nothing', async () => {
    const { box, fake, view } = await startedBox({ bundleType: null, checkUpdate: updaterOffer }, { running: true });
    await box.check(false);
    await box.install();
    assert.equal(view.states.at(-1), 'Stop capture before installing an update.');
    assert.ok(!fake.names().includes('downloadAndInstall'));
    assert.deepEqual(view.bars, []);
  });

  await t.test('a finished download restarts the program', async () => {
    const download = events(
      { event: 'Started', data: { contentLength: 1000 } },
      { event: 'Progress', data: { chunkLength: 500 } },
      { event: 'Progress', data: { chunkLength: 500 } },
      { event: 'Finished' },
    );
    const { box, fake, view } = await startedBox({ bundleType: null, checkUpdate: updaterOffer, downloadAndInstall: download });
    await box.check(false);
    const states = view.states.length;
    await box.install();
    assert.deepEqual(view.bars, [8, 10, 50, 92, 100]);
    assert.deepEqual(view.states.slice(states), ['Downloading BrimTrace Print 0.2.0…', 'Update installed. Restarting…']);
    assert.deepEqual(fake.names().slice(-2), ['downloadAndInstall', 'restart']);
    assert.equal(view.installEnabled, true);
  });

  await t.test('a failed install hides the bar and restarts nothing', async () => {
    const download = (onEvent) => {
      events({ event: 'Started', data: {} }, { event: 'Finished' })(onEvent);
      return Promise.reject('update signature does not match the updater public key');
    };
    const { box, fake, view } = await startedBox({ bundleType: null, checkUpdate: updaterOffer, downloadAndInstall: download });
    await box.check(false);
    await box.install();
    assert.deepEqual(view.bars, [8, 10, 100, null]);
    assert.equal(view.states.at(-1), 'Update failed: update signature does not match the updater public key');
    assert.ok(!fake.names().includes('restart'));
    assert.equal(view.installEnabled, true);
  });

  await t.test('checks and a second install wait until the install has ended', async () => {
    let finish;
    const download = () =>
      new Promise((resolve) => {
        finish = resolve;
      });
    const { box, fake, view } = await startedBox({ bundleType: null, checkUpdate: updaterOffer, downloadAndInstall: download });
    await box.check(false);
    const running = box.install();
    const calls = fake.calls.length;
    await box.check(false);
    await box.install();
    assert.equal(fake.calls.length, calls);
    assert.equal(view.installEnabled, false);
    finish();
    await running;
    assert.equal(view.installEnabled, true);
  });
});
