// The update box: the running version, checks with the shell's updater and the release feed,
// and installs.

import { errorText } from './text.js';

export const QUIET_CHECK_DELAY_MS = 3000;
export const DEB_FEED_KEY = 'linux-x86_64-deb';
export const WINDOWS_FEED_KEY = 'windows-x86_64';

// A version piece is worth the decimal number at its start, 0 without one ("8-beta" is 8).
// BigInt, so that long numbers compare exactly.
export function versionPiece(piece) {
  const digits = /^[0-9]+/.exec(piece ?? '');
  return digits ? BigInt(digits[0]) : 0n;
}

// -1, 0 or 1 as `left` is older than, equal to or newer than `right`.
export function compareVersions(left, right) {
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
export function feedPlatformKey(packageKind, userAgent) {
  if (packageKind === 'deb') return DEB_FEED_KEY;
  if (String(userAgent ?? '').includes('Windows')) return WINDOWS_FEED_KEY;
  return null;
}

// The feed as JSON, from the shell's {status, body}; a failure's message is shown to the user.
export function parseReleaseFeed(answer) {
  if (answer.status < 200 || answer.status > 299) throw new Error(`release feed returned HTTP ${answer.status}`);
  try {
    return JSON.parse(answer.body);
  } catch {
    throw new Error('release feed is not JSON');
  }
}

// {version, url} when the feed names a newer version with a download for `key`, else null.
export function feedOffer(feed, currentVersion, key) {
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
export function downloadPercent(received, total) {
  const percent = Math.floor((received * 200 + total) / (2 * total));
  return Math.min(92, Math.max(10, percent));
}

// The bar after one download event; `progress` is {total, received, percent}.
export function nextDownloadProgress(progress, event) {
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

export function versionLabel(version, packageKind) {
  return packageKind ? `Version ${version} · ${packageKind}` : `Version ${version}`;
}

// What the update box shows and knows before start-up has asked the program anything. The running
// version comes from the program itself; the page has none of its own.
export function initialUpdate() {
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
export function createUpdateBox(shell, update, render, { captureRunning, userAgent }) {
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
