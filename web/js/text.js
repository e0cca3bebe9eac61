// Texts shared by the page, its previews and the preview worker.

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#039;' };

// Every core text that goes into markup passes through here.
export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

// What a failure says to the user: the bridge rejects with the core's error text itself, the
// page's own code with an Error.
export function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}
