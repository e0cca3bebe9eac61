// The window page's start: one state, one render, and the modules that change the state, wired
// to the controls and to the core's events.

import { createAccount } from './account.js';
import { createCapture } from './capture.js';
import { createPreviews } from './previews.js';
import { createPrinters } from './printers.js';
import { STATUS_REFRESH_MS, dialogFocusStep } from './rules.js';
import { createSettings } from './settings.js';
import { createState } from './state.js';
import { errorText } from './text.js';
import { QUIET_CHECK_DELAY_MS, createUpdateBox } from './update-box.js';
import { createViews, localFormat } from './views.js';

const $ = (id) => document.getElementById(id);

// Failures the page does not show end their handler; they are still written to the console.
const warn = (error) => console.warn(`BrimTrace Print: ${errorText(error)}`);
const quietly = (handler) => () => handler().catch(warn);

// The clipboard API may be refused outside a secure context; a selection still copies.
async function copyToClipboard(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const area = document.createElement('textarea');
    area.value = text;
    document.body.append(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  }
}

function startPage(shell) {
  // Every command the page sends goes through here.
  const call = (command, args) => shell.invoke(command, args);
  const state = createState();
  let previews = null;
  const views = createViews({
    listChanged: (jobs) => previews.listChanged(jobs),
    cardsInView: (entries) => previews.cardsInView(entries),
  });
  const render = () => views.render(state);

  let printers = null;
  const settings = createSettings(state, render, { call, chosenName: () => printers.chosen()?.name ?? '' });
  const capture = createCapture(state, render, { call, settings });
  printers = createPrinters(state, render, { call, settings, capture });
  previews = createPreviews(state, render, { call });
  const account = createAccount(
    { call, openUrl: (url) => shell.openUrl(url), copy: copyToClipboard, format: localFormat, pendingChanged: capture.pendingChanged },
    state.account,
    render,
  );
  const updates = createUpdateBox(shell, state.update, render, {
    captureRunning: () => state.status?.running === true,
    userAgent: navigator.userAgent,
  });
  render();
  return { state, call, settings, capture, printers, previews, account, updates };
}

function bindControls({ state, settings, capture, printers, previews, account, updates }) {
  for (const id of ['listenAddr', 'forwardAddr', 'spoolDir', 'apiBaseUrl', 'issuer', 'clientId', 'stationId', 'mode']) {
    $(id).addEventListener('input', (event) => settings.edit({ [id]: event.target.value }));
    $(id).addEventListener('change', (event) => settings.edit({ [id]: event.target.value }));
  }
  $('autoUpload').addEventListener('change', (event) => settings.edit({ autoUpload: event.target.checked }));
  $('forwardPrinter').addEventListener('change', (event) => printers.choose(event.target.value));
  $('refresh-printers').addEventListener('click', () => printers.refresh());
  $('install-printer').addEventListener('click', () => printers.install());
  $('remove-printer').addEventListener('click', () => printers.remove());
  $('save').addEventListener('click', quietly(capture.saveButton));
  $('start').addEventListener('click', quietly(capture.startButton));
  $('stop').addEventListener('click', quietly(capture.stopButton));
  $('quit').addEventListener('click', quietly(capture.quit));
  $('keepCapturing').addEventListener('change', (event) => quietly(() => capture.keepCapturingChanged(event.target.checked))());
  $('close-keep-open').addEventListener('click', quietly(capture.keepOpen));
  $('close-quit').addEventListener('click', quietly(capture.quit));
  $('sync').addEventListener('click', quietly(async () => {
    if (await account.sync()) await capture.refresh();
  }));
  $('login').addEventListener('click', quietly(account.signIn));
  $('copy-login-url').addEventListener('click', quietly(() => account.copyShown('url')));
  $('copy-login-code').addEventListener('click', quietly(() => account.copyShown('code')));
  $('check-update').addEventListener('click', () => updates.check(false));
  $('install-update').addEventListener('click', () => updates.install());

  // A card opens its job's details, by click or by keyboard.
  const list = $('jobs');
  const openFrom = (target) => {
    const card = target.closest('.job.openable');
    const job = card && state.jobs.find((listed) => listed.id === card.dataset.jobId);
    if (!job) return;
    card.focus(); // where focus goes back when the details close
    previews.open(job);
  };
  list.addEventListener('click', (event) => {
    const resend = event.target.closest('button.send-again');
    if (resend) quietly(() => capture.sendAgain(resend.dataset.sendAgain))();
    else if (!event.target.closest('a, button')) openFrom(event.target);
  });
  list.addEventListener('keydown', (event) => {
    // A button inside a card answers the key itself.
    if (event.target.closest('button')) return;
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      openFrom(event.target);
    }
  });
  const detail = $('job-detail');
  detail.querySelector('.detail-close').addEventListener('click', previews.close);
  detail.querySelector('.detail-copy').addEventListener('click', previews.copyText);
  detail.querySelector('.detail-send-again').addEventListener('click', quietly(async () => {
    if (state.detail) await capture.sendAgain(state.detail.job.id);
  }));
  detail.addEventListener('click', (event) => {
    if (event.target === detail) previews.close();
  });
  keepFocusInside(detail);
  keepFocusInside($('close-confirm'));
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    if (state.closeAsked) quietly(capture.keepOpen)();
    else previews.close();
  });
}

// A modal dialog: Tab and Shift+Tab go round its own controls.
function keepFocusInside(dialog) {
  dialog.addEventListener('keydown', (event) => {
    // Shift+Tab comes as the left-tab key, which is not always named 'Tab'; its code is.
    if (event.key !== 'Tab' && event.code !== 'Tab') return;
    const controls = [...dialog.querySelectorAll('button, [href], [tabindex="0"]')].filter(
      (control) => !control.disabled && control.getClientRects().length > 0,
    );
    const next = dialogFocusStep(controls.length, controls.indexOf(document.activeElement), event.shiftKey);
    if (next == null) return;
    event.preventDefault();
    controls[next].focus();
  });
}

// Each step finishes before the next; a failure named below ends start-up where it happens.
async function start() {
  const shell = window.brimtrace;
  const page = startPage(shell);
  // For the benchmark in bench/page_preview.
  window.previews = { figures: page.previews.figures };
  bindControls(page);
  shell.listen('capture-job', page.capture.jobArrived);
  shell.listen('upload', (payload) => page.account.uploaded('upload', payload));
  shell.listen('upload-failed', (payload) => page.account.uploaded('upload-failed', payload));
  shell.listen('close-requested', page.capture.closeRequested);
  try {
    await page.settings.load();
  } catch (error) {
    warn(error);
    return;
  }
  await page.settings.loadWindow().catch(warn);
  await page.printers.refresh();
  try {
    await page.capture.start();
    await page.updates.showVersion();
  } catch (error) {
    warn(error);
    return;
  }
  setTimeout(() => page.updates.check(true), QUIET_CHECK_DELAY_MS);
  setInterval(quietly(page.capture.refresh), STATUS_REFRESH_MS);
}

start();
