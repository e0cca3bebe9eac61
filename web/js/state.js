// The page's one state object. Each piece names the module that writes it; no other module
// changes it, and the render (views.js) only reads it.

import { initialAccount } from './account.js';
import { initialUpdate } from './update-box.js';

export function createState() {
  return {
    // settings.js
    settings: null, // the last AppConfig received
    form: null, // the form's values as the user sees them (see emptyForm)
    windowSettings: null, // the window's own settings: {keepCapturingWhenClosed}

    // capture.js
    jobs: [], // newest first, at most MAX_JOBS
    status: null, // the last CaptureStatus
    captureError: null, // the text of the last failed start of capture
    actionFailure: '', // the capture card's failed action, empty after a success
    incoming: [], // captured jobs received and not yet applied
    received: [], // the last MAX_JOBS captured jobs received, oldest first
    receivedCount: 0,
    closeAsked: false, // the window was asked to close while capturing: the page asks the user

    // printers.js
    printers: [],
    printerStatus: null,
    printerLine: { text: 'Checking whether BrimTrace Print is installed…', tone: null },
    installingPrinter: false,
    removingPrinter: false,

    // account.js
    account: initialAccount(),

    // update-box.js
    update: initialUpdate(),

    // previews.js
    previews: new Map(), // job id -> its card's preview: {kind: 'loading'|'zpl'|'pdf'|'other'|'failed', ...}
    detail: null, // the job detail view while it is open (see previews.js)
  };
}
