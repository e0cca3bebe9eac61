// Rules for label previews that need neither a document nor a worker: the page (previews.js), its
// render worker (preview-worker.js) and Node's test runner all load this same file.

export const PREVIEW = {
  maxDetailLabels: 20, // the detail view draws at most this many labels of a job
  jobTextBytes: 64 * 1024, // the detail view shows at most this much of a job's text
  dotsPerMm: 8, // 203 dpi, the common label printer resolution
  defaultWidthDots: 812, // 4 x 6 in when the job sets no size
  defaultLengthDots: 1218,
  maxSideDots: 8 * 1000, // a size beyond a metre is a typo, not a label
};

export function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// A PDF's header may sit anywhere in its first kilobyte, as PDF readers allow.
export function looksLikePdf(bytes) {
  const head = bytes.subarray(0, 1024);
  for (let i = 0; i + 5 <= head.length; i += 1) {
    if (head[i] === 0x25 && head[i + 1] === 0x50 && head[i + 2] === 0x44 && head[i + 3] === 0x46 && head[i + 4] === 0x2d) {
      return true;
    }
  }
  return false;
}

// ZPL is ASCII, with UTF-8 field data under ^CI28; anything else shows as U+FFFD.
export function bytesToText(bytes) {
  return new TextDecoder('utf-8').decode(bytes);
}

// The first `limit` bytes as text, and whether the job had more.
export function jobTextExcerpt(bytes, limit = PREVIEW.jobTextBytes) {
  return { text: bytesToText(bytes.subarray(0, limit)), cut: bytes.length > limit };
}

// The labels of a ZPL job: each runs from a ^XA to the end of the next ^XZ (or of the job). The
// text before the first label (settings such as ~SD) belongs to the first one.
export function findLabels(text) {
  const labels = [];
  const start = /[\^~]XA/g;
  const end = /[\^~]XZ/g;
  let match;
  while ((match = start.exec(text)) !== null) {
    end.lastIndex = match.index + 3;
    const close = end.exec(text);
    const stop = close ? close.index + 3 : text.length;
    labels.push({ start: match.index, end: stop });
    start.lastIndex = stop;
    if (!close) break;
  }
  return labels;
}

// What a job shows: 'pdf' (name and size only), 'zpl' (labels to draw) or 'other'.
export function jobKind(bytes, text) {
  if (looksLikePdf(bytes)) return 'pdf';
  return findLabels(text).length > 0 ? 'zpl' : 'other';
}

// The job's text up to the end of its `count`th label, so that settings a printer keeps from one
// label to the next (^LH, stored graphics, ^BY) still apply to the labels drawn.
export function labelsPrefix(text, labels, count) {
  if (labels.length === 0) return text;
  return text.slice(0, labels[Math.min(count, labels.length) - 1].end);
}

// The label size the job sets with ^PW and ^LL (the first of each), in millimetres.
export function labelSizeMm(text) {
  const dots = (pattern, fallback) => {
    const match = pattern.exec(text);
    const value = match ? Number(match[1]) : NaN;
    return value >= 1 && value <= PREVIEW.maxSideDots ? value : fallback;
  };
  const width = dots(/\^PW(\d+)/, PREVIEW.defaultWidthDots);
  const length = dots(/\^LL(\d+)/, PREVIEW.defaultLengthDots);
  return { widthMm: width / PREVIEW.dotsPerMm, heightMm: length / PREVIEW.dotsPerMm };
}

// What the renderer is given to draw the first `count` labels of a job's text: the text itself
// (with the barcodes it cannot draw filled in) and the label size.
export function prepareLabels(text, count) {
  const labels = findLabels(text);
  if (labels.length === 0) throw new Error('no ZPL label in this job');
  const zpl = fillUnsupportedBarcodes(labelsPrefix(text, labels, count));
  return { zpl, ...labelSizeMm(zpl), dotsPerMm: PREVIEW.dotsPerMm };
}

export function moreLabelsText(count) {
  const more = count - 1;
  if (more <= 0) return '';
  return `+${more} more label${more === 1 ? '' : 's'}`;
}

export function detailMoreText(count, shown) {
  return count > shown ? `and ${count - shown} more` : '';
}

export function unavailableText(reason) {
  return `Preview unavailable: ${reason}`;
}

// ---------------------------------------------------------------------------------------------
// Barcodes the renderer does not draw (UPC-A, EAN-8) are drawn here as the ^GF graphic a printer
// would print, so that what the preview shows scans like the label.

const EAN_L = ['0001101', '0011001', '0010011', '0111101', '0100011', '0110001', '0101111', '0111011', '0110111', '0001011'];
const EAN_R = EAN_L.map((code) => [...code].map((bit) => (bit === '1' ? '0' : '1')).join(''));

// The check digit of a UPC/EAN number (without its check digit): weights 3 and 1 from the right.
export function eanCheckDigit(digits) {
  let sum = 0;
  [...digits].reverse().forEach((digit, i) => {
    sum += Number(digit) * (i % 2 === 0 ? 3 : 1);
  });
  return String((10 - (sum % 10)) % 10);
}

// The modules (1 dark, 0 light) of a UPC-A or EAN-8 number, or null when the data is not one.
// As a printer does, the check digit is computed: one given in the data is replaced.
export function eanModules(kind, data) {
  const digits = data.replace(/\s/g, '');
  const bodyLength = kind === 'UPC_A' ? 11 : 7;
  if (!/^\d+$/.test(digits) || (digits.length !== bodyLength && digits.length !== bodyLength + 1)) return null;
  const body = digits.slice(0, bodyLength);
  const all = body + eanCheckDigit(body);
  const half = all.length / 2;
  const left = [...all.slice(0, half)].map((d) => EAN_L[d]).join('');
  const right = [...all.slice(half)].map((d) => EAN_R[d]).join('');
  return { modules: `101${left}01010${right}101`, text: all };
}

// The rows of a barcode graphic, top to bottom, each a string of '1' (dark) and '0', turned as
// the field's orientation says (N normal, R 90° clockwise, I 180°, B 270°).
export function barcodeRows(modules, moduleWidth, height, orientation) {
  const line = [...modules].map((bit) => bit.repeat(moduleWidth)).join('');
  if (orientation === 'R' || orientation === 'B') {
    const bits = orientation === 'R' ? line : [...line].reverse().join('');
    return [...bits].map((bit) => bit.repeat(height));
  }
  const row = orientation === 'I' ? [...line].reverse().join('') : line;
  return Array.from({ length: height }, () => row);
}

export function graphicField(rows) {
  const rowBytes = Math.ceil(rows[0].length / 8);
  const hex = rows
    .map((row) => {
      const padded = row.padEnd(rowBytes * 8, '0');
      let out = '';
      for (let i = 0; i < padded.length; i += 8) out += parseInt(padded.slice(i, i + 8), 2).toString(16).padStart(2, '0').toUpperCase();
      return out;
    })
    .join('');
  const total = rowBytes * rows.length;
  return `^GFA,${total},${total},${rowBytes},${hex}`;
}

const FILLED_BARCODES = { BU: 'UPC_A', B8: 'EAN_8' };

// The job's text with each UPC-A and EAN-8 field replaced by its graphic (and its digits under it
// when the field asks for them); everything else stays as it is.
export function fillUnsupportedBarcodes(text) {
  const command = /[\^~]([A-Z0-9]{2})([^\^~]*)/g;
  let out = '';
  let copied = 0;
  let moduleWidth = 2;
  let barHeight = 10;
  let origin = null;
  let match;
  while ((match = command.exec(text)) !== null) {
    const [whole, name, params] = match;
    if (name === 'XA') origin = null;
    if (name === 'FO') {
      const [x, y] = params.split(',').map((value) => Number(value) || 0);
      origin = { x, y };
    }
    if (name === 'BY') {
      const [w, , h] = params.split(',');
      if (Number(w) >= 1) moduleWidth = Math.min(10, Math.floor(Number(w)));
      if (Number(h) >= 1) barHeight = Math.floor(Number(h));
    }
    if (name === 'FD') command.lastIndex = skipField(text, match.index);
    const kind = FILLED_BARCODES[name];
    if (!kind) continue;
    // Parameters: orientation, height, interpretation line (Y/N), ...
    const [orientation = 'N', height, interpretation = 'Y'] = params.split(',').map((p) => p.trim());
    const fieldData = /[\^~]FD/g;
    fieldData.lastIndex = match.index + whole.length;
    const data = fieldData.exec(text);
    if (!data) continue;
    const fieldEnd = skipField(text, data.index);
    const encoded = eanModules(kind, text.slice(data.index + 3, fieldEnd).replace(/\^FS$/, ''));
    if (!encoded) continue;
    const rows = barcodeRows(encoded.modules, moduleWidth, Number(height) >= 1 ? Math.floor(Number(height)) : barHeight, 'NRIB'.includes(orientation) ? orientation || 'N' : 'N');
    let replacement = `${graphicField(rows)}^FS`;
    if (interpretation !== 'N' && (orientation || 'N') === 'N' && origin) {
      const fontHeight = Math.max(12, moduleWidth * 9);
      const y = origin.y + rows.length + 4;
      replacement += `^FO${origin.x + moduleWidth * 4},${y}^A0N,${fontHeight},${Math.round(fontHeight * 0.8)}^FD${encoded.text}^FS`;
    }
    out += text.slice(copied, match.index) + replacement;
    copied = fieldEnd;
    command.lastIndex = fieldEnd;
  }
  return out + text.slice(copied);
}

// Where a field that starts with the ^FD at `at` ends: just behind its ^FS, or the end of the job.
function skipField(text, at) {
  const end = text.indexOf('^FS', at + 3);
  return end === -1 ? text.length : end + 3;
}
