// The BrimTrace account box: sign-in, "Sync now" and the core's automatic uploads. All three speak
// through the one line under the box (`login-state`), so this module alone writes that line and
// the code under it: the newest of them is what the user sees.

import { errorText } from './text.js';
import { failureText, runSync, syncOutcomeText, syncProgressText } from './rules.js';

export function loginPollMs(interval) {
  return Math.max(3, Number(interval) || 0) * 1000;
}

export function loginUrl(start) {
  return start.verificationUriComplete ? start.verificationUriComplete : start.verificationUri;
}

// What a poll answer does: null changes nothing, else stop polling and show `state`.
export function loginOutcome(status) {
  if (status === 'authorized') return { state: 'Signed in to BrimTrace.', clearCode: true };
  if (status === 'expired' || status === 'denied') return { state: `Login ${status}.`, clearCode: false };
  return null;
}

// The core's automatic upload, as the `upload` and `upload-failed` events report each batch.
export function autoUploadText(event, payload) {
  if (event === 'upload-failed') return `Automatic upload failed: ${errorText(payload.error)}`;
  return `Uploaded automatically: ${payload.synced} synced, ${payload.pending} pending.`;
}

// The quiet line under the address when the browser could not be opened: the sign-in goes on.
export function browserNote(error) {
  return `No browser opened (${errorText(error)}). Open the address on any device and enter the code.`;
}

export function initialAccount() {
  return {
    text: 'Not signed in.',
    code: '',
    url: '', // the address to enter the code at, shown with the code
    note: '', // a quiet note about the sign-in, such as a browser that did not open
    copied: '', // 'code' or 'url' for a moment after its copy button was pressed
    timer: null, // the login poll timer while a login waits
    syncing: false, // a "Sync now" run is under way
  };
}

// `account` is the page state's account piece (see initialAccount), changed here only; `render`
// draws the page after each change. `call` sends a command, `openUrl` opens the browser, `copy`
// puts a text on the clipboard, `format.count` groups digits, and `pendingChanged` hands a sync
// run's queue length to the status on show. The timer functions are passed in so that the rules
// can be checked without waiting.
export function createAccount(
  { call, openUrl, copy = async () => {}, format = { count: String }, pendingChanged = () => {} },
  account,
  render,
  timers = globalThis,
) {
  const show = (changes) => {
    Object.assign(account, changes);
    render();
  };

  async function poll(mine) {
    let answer;
    try {
      answer = await call('poll_login');
    } catch (error) {
      if (account.timer === mine) show({ text: errorText(error) });
      return;
    }
    const outcome = loginOutcome(answer.status);
    // A poll that was under way when a newer sign-in began no longer speaks for the page.
    if (!outcome || account.timer !== mine) return;
    timers.clearInterval(mine);
    show({ timer: null, text: outcome.state, ...(outcome.clearCode ? { code: '', url: '', note: '' } : {}) });
  }

  // The sign-in button's flow: begin, poll on a timer until the login ends, and open the browser
  // meanwhile. The address and the code are on show, so a machine without a browser (or one
  // that never answers) still signs in from another device.
  async function signIn() {
    let started;
    try {
      started = await call('begin_login');
    } catch (error) {
      show({ text: failureText('login', error) });
      return;
    }
    timers.clearInterval(account.timer);
    const mine = timers.setInterval(() => poll(mine), loginPollMs(started.interval));
    show({
      timer: mine,
      code: started.userCode,
      url: started.verificationUri || loginUrl(started),
      note: '',
      text: 'Authorize this device in your browser…',
    });
    try {
      await openUrl(loginUrl(started));
    } catch (error) {
      if (account.timer === mine) show({ note: browserNote(error) });
    }
  }

  // The copy buttons beside the address and the code; "Copied" shows for a moment.
  async function copyShown(what) {
    const text = what === 'code' ? account.code : account.url;
    if (!text) return;
    await copy(text);
    show({ copied: what });
    timers.setTimeout(() => {
      if (account.copied === what) show({ copied: '' });
    }, 1500);
  }

  // Resolves once the run has ended, with whether it ran (a press during a run does nothing).
  async function sync() {
    if (account.syncing) return false;
    show({ syncing: true });
    try {
      const totals = await runSync(call, (progress) => {
        pendingChanged(progress.pending);
        show({ text: syncProgressText(progress, format) });
      });
      show({ text: syncOutcomeText(totals, format) });
    } finally {
      show({ syncing: false });
    }
    return true;
  }

  // An automatic upload's outcome, unless the user is in the middle of a sign-in or a sync of
  // their own, whose lines speak for what they pressed.
  function uploaded(event, payload) {
    if (account.syncing || account.timer != null) return;
    show({ text: autoUploadText(event, payload) });
  }

  return { signIn, copyShown, sync, uploaded };
}
