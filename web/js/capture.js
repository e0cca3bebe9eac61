// Capture: the status, the job list, and the capture card's buttons.

import { MAX_JOBS, applyCaptureJobs, failureText, restartsAfterSave } from './rules.js';

// The writer of the capture pieces of the state (see state.js). `settings` saves the form.
export function createCapture(state, render, { call, settings }) {
  // Captured jobs come from the bridge in batches: they are applied and drawn together once the
  // batch has been read, so that a burst costs one render, not one per job.
  function jobArrived(job) {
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

  // At most one refresh asks the core at a time: the timer must not pile up requests behind a
  // core that is slow to answer. A refresh asked for meanwhile runs once more after it, so what
  // a button changed is still shown; every caller waits for that.
  let refreshing = null;
  let refreshAgain = false;
  function refresh() {
    if (refreshing) {
      refreshAgain = true;
      return refreshing;
    }
    refreshing = (async () => {
      try {
        do {
          refreshAgain = false;
          await refreshOnce();
        } while (refreshAgain);
      } finally {
        refreshing = null;
      }
    })();
    return refreshing;
  }

  // Each answer is shown as it arrives. The core may have read its list just before a job that
  // the page received while waiting: such jobs go on top of the list it answers with.
  async function refreshOnce() {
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

  // A sync run's queue length, shown before the next refresh brings the core's.
  function pendingChanged(pending) {
    if (state.status) state.status = { ...state.status, pending };
    render();
  }

  async function start() {
    try {
      await call('start_capture');
      state.captureError = null;
    } catch (error) {
      state.captureError = String(error);
    }
    render();
    await refresh();
  }

  async function restart() {
    try {
      await call('stop_capture');
    } catch {
      // a failed stop leaves nothing to undo; the start says whether capture runs
    }
    await start();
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

  // "Save settings": the form saved and shown as stored, then capture runs with it if it ran or
  // failed to start: saving is how a user mends the settings a capture error names. Only a
  // deliberate "Stop" (which clears the error) keeps capture stopped.
  async function saveButton() {
    const saved = await cardStep('save', settings.save);
    settings.fill(saved);
    if (restartsAfterSave(state.status, state.captureError)) await restart();
    else await refresh();
  }

  async function startButton() {
    await cardStep('save', settings.save);
    await restart();
  }

  async function stopButton() {
    state.captureError = null;
    render();
    await cardStep('stop', () => call('stop_capture'));
    await refresh();
  }

  // "Send again": the core forwards the job's kept bytes and announces the outcome as a new job,
  // which arrives like any captured job. A failure shows on the capture card's line.
  async function sendAgain(id) {
    await cardStep('resend', () => call('resend_job', { id }));
    await refresh();
  }

  // "Keep capturing when the window is closed": a failure to save shows on the capture card's line.
  async function keepCapturingChanged(on) {
    await cardStep('save', () => settings.saveWindow({ keepCapturingWhenClosed: on }));
  }

  // The window asks before it closes while capture runs.
  function closeRequested() {
    state.closeAsked = true;
    render();
  }

  async function keepOpen() {
    if (!state.closeAsked) return;
    state.closeAsked = false;
    render();
    await call('keep_window_open');
  }

  // Stops capture and ends the program, the window hidden or not.
  async function quit() {
    await call('quit');
  }

  return {
    jobArrived,
    refresh,
    sendAgain,
    pendingChanged,
    start,
    restart,
    saveButton,
    startButton,
    stopButton,
    keepCapturingChanged,
    closeRequested,
    keepOpen,
    quit,
  };
}
