// Draws every label of the corpus (tests/fixtures/labels) the way the window's preview does, reads
// the barcodes back from the pictures with zxing-cpp, and compares them with what extraction
// reports for the label (expected.json, which the C++ corpus test holds to the extractor).
//
// BRIMTRACE_PAGE_DEPS names the folder holding the page's renderer package, BRIMTRACE_WEB_TEST_DEPS
// the folder holding zxing-wasm (both installed into the build tree from their lock files).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';
import * as rules from '../../web/js/label-rules.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

const corpus = path.join(here, '../fixtures/labels');
const expected = JSON.parse(fs.readFileSync(path.join(corpus, 'expected.json'), 'utf8'));

const depsOf = (name) => {
  const dir = process.env[name];
  assert.ok(dir, `${name} is not set`);
  return dir;
};
const rendererDir = path.join(depsOf('BRIMTRACE_PAGE_DEPS'), 'node_modules/zpl-renderer-js');
const zxingDir = path.join(depsOf('BRIMTRACE_WEB_TEST_DEPS'), 'node_modules/zxing-wasm');

const { ready } = require(path.join(rendererDir, 'dist/index.cjs.js'));
const zxing = await import(pathToFileURL(path.join(zxingDir, 'dist/es/reader/index.js')).href);
// The decoder's WebAssembly comes from the installed package, never from the network.
zxing.prepareZXingModule({
  overrides: { wasmBinary: fs.readFileSync(path.join(zxingDir, 'dist/reader/zxing_reader.wasm')).buffer },
});

// zxing-cpp's names for the symbologies, as extraction names them.
const FORMAT_NAMES = {
  Code128: 'CODE_128',
  Code39: 'CODE_39',
  Code93: 'CODE_93',
  EAN13: 'EAN_13',
  EAN8: 'EAN_8',
  UPCA: 'UPC_A',
  UPCE: 'UPC_E',
  ITF: 'ITF',
  QRCode: 'QR_CODE',
  DataMatrix: 'DATA_MATRIX',
  PDF417: 'PDF_417',
};

// Extraction keeps a QR field's error-correction letter, mode letter and comma (the service wants
// them); the symbol itself holds only what follows.
const printedValue = ({ format, value }) => ({ format, value: format === 'QR_CODE' ? value.slice(3) : value });

// Top to bottom, then left to right, by the symbol's corner nearest the top left.
function readingOrder(results) {
  const corner = (result) => {
    const points = Object.values(result.position);
    return { y: Math.min(...points.map((p) => p.y)), x: Math.min(...points.map((p) => p.x)) };
  };
  return results
    .map((result) => ({ result, at: corner(result) }))
    .sort((a, b) => a.at.y - b.at.y || a.at.x - b.at.x)
    .map(({ result }) => result);
}

async function readLabel(png) {
  const results = await zxing.readBarcodes(new Blob([png]), {
    formats: ['Code128', 'Code39', 'Code93', 'EAN13', 'EAN8', 'UPCA', 'UPCE', 'ITF', 'QRCode', 'DataMatrix', 'PDF417'],
    tryHarder: true,
    tryRotate: true,
    maxNumberOfSymbols: 16,
  });
  return readingOrder(results).map(asExtracted);
}

// A UPC-A symbol is the EAN-13 symbol of its number with a leading 0, and zxing-cpp reports it in
// that 13-digit form: read as the UPC-A number whenever that is what it is.
function asExtracted(result) {
  const format = FORMAT_NAMES[result.format] ?? result.format;
  if ((format === 'EAN_13' || format === 'UPC_A') && /^0\d{12}$/.test(result.text)) {
    return { format: 'UPC_A', value: result.text.slice(1) };
  }
  return { format, value: result.text };
}

const { api } = await ready;
const files = Object.keys(expected).sort();

test('the corpus holds at least 30 labels, each with its expected barcodes', () => {
  const onDisk = fs.readdirSync(corpus).filter((name) => name.endsWith('.zpl')).sort();
  assert.deepEqual(files, onDisk);
  assert.ok(files.length >= 30, `${files.length} labels`);
  const formats = new Set(Object.values(expected).flat().map((code) => code.format));
  for (const format of ['CODE_128', 'CODE_39', 'EAN_13', 'UPC_A', 'QR_CODE', 'DATA_MATRIX', 'PDF_417']) {
    assert.ok(formats.has(format), `no ${format} label`);
  }
});

test('every drawn label scans as the barcodes extraction found, in order', async (t) => {
  const outDir = process.env.BRIMTRACE_LABEL_PICTURES; // keep the pictures for a reader to look at
  if (outDir) fs.mkdirSync(outDir, { recursive: true });
  for (const file of files) {
    await t.test(file, async () => {
      const text = fs.readFileSync(path.join(corpus, file), 'utf8');
      const count = rules.findLabels(text).length;
      const prepared = rules.prepareLabels(text, count);
      const images = await api.zplToBase64MultipleAsync(prepared.zpl, prepared.widthMm, prepared.heightMm, prepared.dotsPerMm);
      assert.equal(images.length, count, 'one picture per label');
      const read = [];
      for (const [i, image] of images.entries()) {
        const png = Buffer.from(image, 'base64');
        if (outDir) fs.writeFileSync(path.join(outDir, `${path.basename(file, '.zpl')}-${i + 1}.png`), png);
        read.push(...(await readLabel(png)));
      }
      assert.deepEqual(read, expected[file].map(printedValue));
    });
  }
});

// Jobs shaped as carriers send them: a block of printer settings first, a stored format recalled,
// and a parcel label longer than 6 in without ^LL whose licence plate sits near its bottom.
test('the labels that print are drawn whole, after settings blocks and from stored formats', async (t) => {
  const settings = '^XA~JS^MMT^PW812^LH0,0^MNY^XZ\n';
  const cases = [
    // name, job, barcodes read from the pictures, in order, per picture
    ['settings first', `${settings}^XA^FO40,40^BY3^BCN,120^FDGLS1234^FS^XZ`, [['GLS1234']]],
    [
      'stored format',
      '^XA^DFR:SHIP.ZPL^FS^FO40,40^BY3^BCN,120^FN1^FS^XZ^XA^XFR:SHIP.ZPL^FN1^FDUSPS9200^FS^XZ',
      [['USPS9200']],
    ],
    [
      'long without ^LL',
      '^XA^FO40,40^BY3^BCN,120^FDROUTE1^FS^FO40,1400^A0N,40,40^FDLicence plate^FS^FO40,1460^BY3^BCN,200^FDJJD0099^FS^XZ',
      [['ROUTE1', 'JJD0099']],
    ],
  ];
  for (const [name, job, pictures] of cases) {
    await t.test(name, async () => {
      const count = rules.drawnLabels(job).length;
      const prepared = rules.prepareLabels(job, count);
      const images = await api.zplToBase64MultipleAsync(prepared.zpl, prepared.widthMm, prepared.heightMm, prepared.dotsPerMm);
      const read = [];
      for (const image of images) read.push((await readLabel(Buffer.from(image, 'base64'))).map((code) => code.value));
      assert.deepEqual(read, pictures);
      // The card draws the first of them alone.
      const first = rules.prepareLabels(job, 1);
      const [card] = await api.zplToBase64MultipleAsync(first.zpl, first.widthMm, first.heightMm, first.dotsPerMm);
      assert.deepEqual((await readLabel(Buffer.from(card, 'base64'))).map((code) => code.value), pictures[0]);
    });
  }
});
