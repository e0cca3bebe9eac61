// The settings the core holds and the form that edits them, and the window's own settings.

import { FORM_TEXT_KEYS, formValues } from './rules.js';

// The form as index.html shows it before the first settings arrive.
export function emptyForm() {
  const form = { mode: 'raw-proxy', forwardPrinter: '', autoUpload: false };
  for (const key of FORM_TEXT_KEYS) form[key] = '';
  return form;
}

// The form's values for `settings`, an absent forwardPrinter giving the empty choice.
export function formOf(settings) {
  const form = { mode: settings.mode, forwardPrinter: settings.forwardPrinter ?? '', autoUpload: settings.autoUpload === true };
  for (const key of FORM_TEXT_KEYS) form[key] = settings[key] ?? '';
  return form;
}

// The printer the form has chosen: the user's choice, else the one the settings name, as long as
// it is among `candidates` (else the empty choice).
export function chosenPrinter(form, settings, candidates) {
  const remembered = form.forwardPrinter || settings?.forwardPrinter || '';
  return candidates.find((printer) => printer.name === remembered) ?? null;
}

// The writer of `state.settings`, `state.form` and `state.windowSettings`.
export function createSettings(state, render, { call, chosenName }) {
  state.form = emptyForm();

  function edit(changes) {
    state.form = { ...state.form, ...changes };
    render();
  }

  function fill(settings) {
    state.settings = settings;
    state.form = formOf(settings);
    render();
  }

  async function load() {
    fill(await call('get_config'));
  }

  // Saves the form; the form itself is left as the user has it.
  async function save() {
    const form = { ...state.form, forwardPrinter: chosenName() };
    state.settings = await call('save_config', { config: formValues(state.settings, form) });
    render();
    return state.settings;
  }

  async function loadWindow() {
    state.windowSettings = await call('window_settings');
    render();
  }

  // Saved at once, as the checkbox is changed; a failure leaves the settings as they were.
  async function saveWindow(changes) {
    try {
      state.windowSettings = await call('save_window_settings', { ...state.windowSettings, ...changes });
    } finally {
      render();
    }
  }

  return { edit, fill, load, save, loadWindow, saveWindow };
}
