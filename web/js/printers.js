// The printer section: the physical printers to forward to and the capture printer.

import { forwardAddrForChoice, printerCandidates, printerStatusLine } from './rules.js';
import { chosenPrinter } from './settings.js';

// The writer of the printer pieces of the state (see state.js). `capture` restarts capture once
// the capture printer exists; `settings` saves the form and takes the printer choice.
export function createPrinters(state, render, { call, settings, capture }) {
  const line = (text, tone = null) => {
    state.printerLine = { text, tone };
    render();
  };

  const chosen = () => chosenPrinter(state.form, state.settings, printerCandidates(state.printers));

  async function refresh() {
    line('Refreshing installed printers…');
    try {
      const [printers, status] = await Promise.all([call('list_system_printers'), call('get_virtual_printer_status')]);
      state.printers = printers;
      state.printerStatus = status;
      const { text, tone } = printerStatusLine(status);
      line(text, tone);
      // The choice shows what the new list holds.
      settings.edit({ forwardPrinter: chosen()?.name ?? '' });
    } catch (error) {
      line(`Printer discovery failed: ${error}`, 'error');
    }
  }

  function choose(name) {
    settings.edit({ forwardPrinter: name, forwardAddr: forwardAddrForChoice(state.printers, name, state.form.forwardAddr) });
    const { text, tone } = printerStatusLine(state.printerStatus);
    line(text, tone);
  }

  async function install() {
    const target = chosen()?.name;
    if (!target) {
      line('Choose the physical destination printer first.');
      return;
    }
    state.installingPrinter = true;
    line('Creating BrimTrace Print… administrator approval may appear.');
    let failed = false;
    try {
      state.printerStatus = await call('install_virtual_printer', { targetPrinter: target });
      await settings.save();
      await capture.restart();
    } catch (error) {
      failed = true;
      line(`Printer setup failed: ${error}`, 'error');
    }
    if (!failed) await refresh();
    state.installingPrinter = false;
    render();
  }

  async function remove() {
    state.removingPrinter = true;
    line('Removing BrimTrace Print…');
    try {
      state.printerStatus = await call('remove_virtual_printer');
      await refresh();
    } catch (error) {
      line(`Printer removal failed: ${error}`, 'error');
    }
    state.removingPrinter = false;
    render();
  }

  return { refresh, choose, install, remove, chosen };
}
