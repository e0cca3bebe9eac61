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

// Commands that put something on a label. A block without any, or one that stores a format (^DF)
// for later labels to recall, prints nothing: a job often opens with such a block of settings.
const DRAWING_COMMAND = /[\^~](?:FD|FV|GB|GC|GD|GE|GF|GS|SN|XG|IM|XF)/;
const COMMENT = /\^FX[^^~]*/g;

export function labelDraws(block) {
  const body = block.replace(COMMENT, '');
  return !/[\^~]DF/.test(body) && DRAWING_COMMAND.test(body);
}

// The labels of a job that print something, in job order.
export function drawnLabels(text) {
  return findLabels(text).filter(({ start, end }) => labelDraws(text.slice(start, end)));
}

const ROTATED = new Set(['R', 'B']);

// How far down the job's fields reach, in dots: each field's origin (^FO, or ^FT at its bottom
// edge) and label home (^LH), and the height its command says it takes. A barcode's width, which
// becomes its height when turned, is reckoned from its data; a 2D symbol's size likewise, with room
// to spare: a little white under a label costs less than a cut barcode.
export function drawnBottomDots(text) {
  const command = /[\^~]([A-Z@0-9]{1,2})([^\^~]*)/g;
  const num = (value, fallback) => {
    const n = Number.parseInt(value, 10);
    return Number.isFinite(n) && n >= 0 ? n : fallback;
  };
  let homeY = 0;
  let moduleWidth = 2;
  let barHeight = 10;
  let fontHeight = 9;
  let field = null; // {y, atBottom, height, rotated, barcode}
  let bottom = 0;
  let match;
  while ((match = command.exec(text)) !== null) {
    const [, name, raw] = match;
    const params = raw.split(',').map((p) => p.trim());
    if (name === 'XA') homeY = 0;
    else if (name === 'LH') homeY = num(params[1], 0);
    else if (name === 'BY') {
      moduleWidth = Math.max(1, Math.min(10, num(params[0], moduleWidth)));
      barHeight = num(params[2], barHeight) || barHeight;
    } else if (name === 'CF') fontHeight = num(params[1], fontHeight) || fontHeight;
    else if (name === 'FO' || name === 'FT') {
      field = { y: homeY + num(params[1], 0), atBottom: name === 'FT', height: 0, rotated: false, barcode: null };
    } else if (!field) {
      continue;
    } else if (name[0] === 'A' && name.length === 2) {
      // ^A0N,30,30: the font's letter is the command's second character.
      field.height = Math.max(field.height, num(params[1], fontHeight) || fontHeight);
      field.rotated = ROTATED.has(raw[0]);
    } else if (name === 'FB') {
      field.lines = Math.max(1, num(params[1], 1));
    } else if (name === 'GB') {
      const thickness = num(params[2], 1) || 1;
      field.height = Math.max(field.height, num(params[1], thickness), thickness);
    } else if (name === 'GC' || name === 'GE' || name === 'GD') {
      field.height = Math.max(field.height, num(name === 'GC' ? params[0] : params[1], 0));
    } else if (name === 'GF') {
      const total = num(params[2], 0);
      const rowBytes = num(params[3], 0);
      if (rowBytes > 0) field.height = Math.max(field.height, Math.ceil(total / rowBytes));
    } else if (name[0] === 'B' && name !== 'BY') {
      field.barcode = { name, params, orientation: params[0] || 'N' };
    } else if (name === 'FD' || name === 'FV') {
      field.data = raw;
    } else if (name === 'FS') {
      bottom = Math.max(bottom, fieldBottom(field, { moduleWidth, barHeight, fontHeight }));
      field = null;
    }
  }
  return bottom;
}

function fieldBottom(field, { moduleWidth, barHeight, fontHeight }) {
  let height = field.height * (field.lines ?? 1);
  const data = field.data ?? '';
  if (field.barcode) {
    const { name, params, orientation } = field.barcode;
    // Code 39 and Code 11 name a check digit before the height.
    const given = Number.parseInt(params[name === 'B3' || name === 'B1' ? 2 : 1], 10);
    const modules = (data.length + 3) * 11 + 35; // Code 128's width, the widest common 1D code per character
    const mag = Math.max(1, Number.parseInt(params[2], 10) || 2);
    if (name === 'BQ') height = (Math.ceil(Math.sqrt(data.length * 8)) + 25) * mag;
    else if (name === 'BX') height = (Number.parseInt(params[1], 10) || moduleWidth * 5) * 30;
    else if (name === 'B7') height = (Number.parseInt(params[1], 10) || moduleWidth * 3) * 40;
    else if (ROTATED.has(orientation)) height = modules * moduleWidth;
    else {
      // Bars, and the line of text a printer puts under them unless told not to.
      const line = Math.max(fontHeight, moduleWidth * 12);
      if (field.atBottom) return field.y + line;
      height = (given > 0 ? given : barHeight) + line;
    }
  } else if (field.rotated) {
    height = Math.max(height, data.length * field.height);
  }
  return field.atBottom ? field.y : field.y + height;
}

// The largest canvas a label is drawn on: as long as ^LL allows and never more dots than a
// 4 x 6 in label at 600 dpi, as for the pictures the core reads.
const MAX_LENGTH_DOTS = 32000;
const MAX_LABEL_DOTS = 10000000;

// The label size in millimetres: ^PW and ^LL (the first of each), else 4 x 6 in, and a label
// without ^LL grows to what its fields draw (a long parcel label keeps its lower barcodes).
export function labelSizeMm(text) {
  const dots = (pattern) => {
    const match = pattern.exec(text);
    const value = match ? Number(match[1]) : NaN;
    return value >= 1 && value <= PREVIEW.maxSideDots ? value : null;
  };
  const width = dots(/\^PW(\d+)/) ?? PREVIEW.defaultWidthDots;
  const maxLength = Math.min(MAX_LENGTH_DOTS, Math.floor(MAX_LABEL_DOTS / width));
  const length = dots(/\^LL(\d+)/) ?? Math.min(maxLength, Math.max(PREVIEW.defaultLengthDots, drawnBottomDots(text)));
  return { widthMm: width / PREVIEW.dotsPerMm, heightMm: length / PREVIEW.dotsPerMm };
}

// What the renderer is given to draw the first `count` labels of a job's text that print
// something: the text up to the last of them (with the barcodes it cannot draw filled in), and
// the label size. The renderer leaves out the blocks that print nothing.
export function prepareLabels(text, count) {
  const all = findLabels(text);
  if (all.length === 0) throw new Error('no ZPL label in this job');
  const drawn = drawnLabels(text);
  const zpl = fillUnsupportedBarcodes(labelsPrefix(text, drawn.length > 0 ? drawn : all, count));
  return { zpl, ...labelSizeMm(zpl), dotsPerMm: PREVIEW.dotsPerMm };
}

// The first text a label prints that is no barcode's data (the first ^FD ... ^FS of a field
// without a barcode command), trimmed: what a job without a file name or barcode is called.
export function firstTextField(text) {
  for (const { start, end } of drawnLabels(text)) {
    const command = /[\^~]([A-Z@0-9]{1,2})([^\^~]*)/g;
    const block = text.slice(start, end);
    let barcode = false;
    let match;
    while ((match = command.exec(block)) !== null) {
      const [, name, raw] = match;
      if (name === 'FS' || name === 'FO' || name === 'FT') barcode = false;
      else if (name[0] === 'B' && name !== 'BY') barcode = true;
      else if (name === 'FD' && !barcode && raw.trim() !== '') return raw.trim();
    }
  }
  return '';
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
