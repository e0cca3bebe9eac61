// The label preview rules that need no document or renderer: run with `node --test`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as rules from '../../web/js/label-rules.js';



const bytes = (text) => new TextEncoder().encode(text);

test('a job is a PDF when its header is within the first kilobyte, else ZPL when it holds a label', () => {
  const cases = [
    ['%PDF-1.7\n...', 'pdf'],
    [`${' '.repeat(1000)}%PDF-1.4`, 'pdf'],
    [`${' '.repeat(1020)}%PDF-1.4`, 'other'], // header starts beyond the first kilobyte
    ['^XA^FDhello^FS^XZ', 'zpl'],
    ['~XA^XZ', 'zpl'],
    ['^xa lower case is no command', 'other'],
    ['%!PS-Adobe-3.0', 'other'],
    ['', 'other'],
  ];
  for (const [text, kind] of cases) assert.equal(rules.jobKind(bytes(text), text), kind, JSON.stringify(text.slice(0, 20)));
});

test('labels run from ^XA to the end of the next ^XZ, or of the job', () => {
  const text = '~SD15^XA^FDone^FS^XZ\n^XA^FDtwo^XZ^XA^FDthree';
  const labels = rules.findLabels(text);
  assert.deepEqual(
    labels.map(({ start, end }) => text.slice(start, end)),
    ['^XA^FDone^FS^XZ', '^XA^FDtwo^XZ', '^XA^FDthree'],
  );
  assert.deepEqual(rules.findLabels('no labels here'), []);
  // A ^XA inside a label does not start a new one before its ^XZ.
  assert.equal(rules.findLabels('^XA^FD^XA^FS^XZ').length, 1);

  // The prefix keeps what comes before (settings, stored graphics) and stops after label N.
  assert.equal(rules.labelsPrefix(text, labels, 1), '~SD15^XA^FDone^FS^XZ');
  assert.equal(rules.labelsPrefix(text, labels, 2), '~SD15^XA^FDone^FS^XZ\n^XA^FDtwo^XZ');
  assert.equal(rules.labelsPrefix(text, labels, 20), text);
});

test('the label size comes from ^PW and ^LL at 8 dots per millimetre, else 4 x 6 in', () => {
  const cases = [
    ['^XA^XZ', { widthMm: 101.5, heightMm: 152.25 }],
    ['^XA^FO50,1100^GB300,100,3^FS^XZ', { widthMm: 101.5, heightMm: 152.25 }], // fits: stays 6 in
    ['^XA^PW406^LL300^XZ', { widthMm: 50.75, heightMm: 37.5 }],
    ['^XA^PW0^LL99999999^XZ', { widthMm: 101.5, heightMm: 152.25 }], // nonsense sizes fall back
    ['^XA^PW800^XZ^XA^PW200^XZ', { widthMm: 100, heightMm: 152.25 }],
  ];
  for (const [text, size] of cases) assert.deepEqual(rules.labelSizeMm(text), size, text);
});

test('a label without ^LL grows to the bottom of what its fields draw', () => {
  const cases = [
    // label, at least this many dots long (the field's lowest dot)
    ['^XA^FO50,1500^GB300,200,100^FS^XZ', 1700],
    ['^XA^LH0,100^FO50,1500^GB300,200,100^FS^XZ', 1800], // label home moves every field
    ['^XA^FO10,1300^BY3^BCN,150^FDJJD00499^FS^XZ', 1450], // a licence plate under a 6 in label
    ['^XA^BY2,3,120^FO10,1300^BCN,,N^FDJJD00499^FS^XZ', 1420], // the bar height from ^BY
    ['^XA^FO10,1250^B3N,N,200^FD12345^FS^XZ', 1450], // Code 39 names its height third
    ['^XA^FT10,1400^A0N,40,40^FDbaseline^FS^XZ', 1400], // ^FT places a field's bottom edge
    ['^XA^FO10,1250^GFA,40,40,2,' + 'FF'.repeat(40) + '^FS^XZ', 1270], // 20 rows of graphic
    ['^XA^FO10,1200^BQN,2,10^FDQA,https://example.test/track^FS^XZ', 1500],
    ['^XA^FO10,1100^BCR,80^FD' + '1'.repeat(40) + '^FS^XZ', 1500], // turned: its width runs down
  ];
  for (const [zpl, least] of cases) {
    assert.ok(rules.drawnBottomDots(zpl) >= least, `${zpl}: ${rules.drawnBottomDots(zpl)} < ${least}`);
    assert.ok(rules.labelSizeMm(zpl).heightMm >= least / 8, zpl);
  }
  // ^LL is kept even when fields run past it, as a printer cuts them; the canvas has a ceiling.
  assert.equal(rules.labelSizeMm('^XA^LL600^FO50,1500^GB300,200,100^FS^XZ').heightMm, 75);
  assert.equal(rules.labelSizeMm('^XA^FO0,90000^GB10,10,10^FS^XZ').heightMm, Math.floor(10000000 / 812) / 8);
  assert.equal(rules.labelSizeMm('^XA^PW200^FO0,90000^GB10,10,10^FS^XZ').heightMm, 32000 / 8);
});

test('a block of settings or a stored format prints nothing; the first label that prints is drawn', () => {
  const cases = [
    // block, prints
    ['^XA~JS^MMT^PW812^LH0,0^XZ', false],
    ['^XA^MNY^PR4^MD10~SD20^CI28^XZ', false],
    ['^XA^FXsettings for the day^FS^XZ', false],
    ['^XA^DFR:LABEL.ZPL^FS^FO50,50^A0N,30,30^FN1^FDdefault^FS^XZ', false],
    ['^XA^XFR:LABEL.ZPL^FN1^FDrecalled^FS^XZ', true],
    ['^XA^FO10,10^GB100,100,3^FS^XZ', true],
    ['^XA^FO10,10^BCN,80^FD123^FS^XZ', true],
  ];
  for (const [block, prints] of cases) assert.equal(rules.labelDraws(block), prints, block);

  const settings = '^XA~JS^MMT^PW406^LH0,0^XZ\n';
  const job = `${settings}^XA^FO10,10^GB100,100,3^FS^XZ^XA^FO10,10^FDsecond^FS^XZ`;
  assert.equal(rules.drawnLabels(job).length, 2);
  // The card's label: the settings before it are kept (they apply to it), the label after is not.
  const prepared = rules.prepareLabels(job, 1);
  assert.equal(prepared.zpl, `${settings}^XA^FO10,10^GB100,100,3^FS^XZ`);
  assert.equal(prepared.widthMm, 50.75);
  assert.equal(rules.prepareLabels(job, 2).zpl, job);
  // A job of settings only is still given to the renderer, whose reason then shows.
  assert.equal(rules.prepareLabels(settings, 1).zpl, settings.trim());
});

test('the first text a label prints, skipping barcode data, settings blocks and stored formats', () => {
  const cases = [
    ['^XA^FO1,1^BCN,80^FDJJD0001^FS^FO1,100^A0N,30,30^FD  DHL Paket  ^FS^XZ', 'DHL Paket'],
    ['^XA^PW812^XZ^XA^FO1,1^FDfirst^FS^FO1,40^FDsecond^FS^XZ', 'first'],
    ['^XA^DFR:F.ZPL^FS^FO1,1^FDtemplate^FS^XZ^XA^XFR:F.ZPL^FO1,1^FDfilled^FS^XZ', 'filled'],
    ['^XA^FO1,1^FD   ^FS^FO1,1^BY2^B3N,N,80^FDCODE39^FS^FT1,90^FDafter^FS^XZ', 'after'],
    ['^XA^FO1,1^BQN,2,4^FDQA,text^FS^XZ', ''],
    ['^XA^FO1,1^GB10,10,1^FS^XZ', ''],
  ];
  for (const [zpl, text] of cases) assert.equal(rules.firstTextField(zpl), text, zpl);
});

test('card and detail texts', () => {
  assert.equal(rules.moreLabelsText(0), '');
  assert.equal(rules.moreLabelsText(1), '');
  assert.equal(rules.moreLabelsText(2), '+1 more label');
  assert.equal(rules.moreLabelsText(25), '+24 more labels');
  assert.equal(rules.detailMoreText(20, 20), '');
  assert.equal(rules.detailMoreText(27, 20), 'and 7 more');
  assert.equal(rules.unavailableText('No labels parsed'), 'Preview unavailable: No labels parsed');
});

test('the job text shown is the first 64 KiB, a character cut in two shown as U+FFFD', () => {
  const short = rules.jobTextExcerpt(bytes('^XA^FDÄ<b>^FS^XZ'));
  assert.deepEqual(short, { text: '^XA^FDÄ<b>^FS^XZ', cut: false });

  const long = bytes(`${'a'.repeat(65535)}Ä and more`);
  const excerpt = rules.jobTextExcerpt(long);
  assert.equal(excerpt.cut, true);
  assert.equal(excerpt.text, `${'a'.repeat(65535)}\uFFFD`);

  assert.deepEqual(rules.jobTextExcerpt(bytes('x'.repeat(65536))).cut, false);
});

test('base64 from the core decodes to the exact bytes', () => {
  assert.deepEqual([...rules.decodeBase64('XlhBAP+AXlha')], [0x5e, 0x58, 0x41, 0x00, 0xff, 0x80, 0x5e, 0x58, 0x5a]);
  assert.deepEqual([...rules.decodeBase64('')], []);
});

test('UPC-A and EAN-8 numbers encode with the check digit a printer computes', () => {
  const cases = [
    // kind, data, printed digits (null: not such a number)
    ['UPC_A', '03600029145', '036000291452'],
    ['UPC_A', '036000291452', '036000291452'],
    ['UPC_A', '036000291459', '036000291452'], // a wrong check digit is replaced
    ['UPC_A', '0360002914', null],
    ['UPC_A', '03600029145X', null],
    ['EAN_8', '9638507', '96385074'],
    ['EAN_8', '96385074', '96385074'],
    ['EAN_8', '963850741', null],
  ];
  for (const [kind, data, text] of cases) {
    const encoded = rules.eanModules(kind, data);
    assert.equal(encoded ? encoded.text : null, text, `${kind} ${data}`);
  }
  // 95 modules for UPC-A, 67 for EAN-8: guards and digits of 7 modules each.
  const upc = rules.eanModules('UPC_A', '03600029145').modules;
  assert.equal(upc.length, 95);
  assert.equal(upc.slice(0, 10), '1010001101'); // start guard, then 0 in the left-hand code
  assert.equal(upc.slice(45, 50), '01010'); // centre guard
  assert.equal(upc.slice(-10), '1101100101'); // 2 in the right-hand code, then the end guard
  assert.equal(rules.eanModules('EAN_8', '9638507').modules.length, 67);
});

test('barcode rows turn with the field orientation', () => {
  const cases = [
    ['N', ['1100', '1100']],
    ['I', ['0011', '0011']],
    ['R', ['11', '11', '00', '00']],
    ['B', ['00', '00', '11', '11']],
  ];
  for (const [orientation, rows] of cases) assert.deepEqual(rules.barcodeRows('10', 2, 2, orientation), rows, orientation);
  assert.equal(rules.graphicField(['1100000011', '0000000001']), '^GFA,4,4,2,C0C00040');
});

test('only UPC-A and EAN-8 fields are filled in as graphics; everything else stays as written', () => {
  const untouched = [
    '^XA^FO10,10^BCN,80^FD12345^FS^XZ',
    '^XA^FO10,10^A0N,30,30^FD^BUN,50^FDtext that names a command^FS^XZ',
    '^XA^BUN,50^FD123^FS^XZ', // not a UPC-A number: left for the renderer to show
  ];
  for (const zpl of untouched) assert.equal(rules.fillUnsupportedBarcodes(zpl), zpl);

  const filled = rules.fillUnsupportedBarcodes('^XA^BY1^FO10,20^BUN,3,N^FD03600029145^FS^FO5,5^BCN^FDX^FS^XZ');
  const graphic = rules.graphicField(rules.barcodeRows(rules.eanModules('UPC_A', '03600029145').modules, 1, 3, 'N'));
  assert.equal(filled, `^XA^BY1^FO10,20${graphic}^FS^FO5,5^BCN^FDX^FS^XZ`);

  // With its interpretation line, the digits go under the bars; ^BY sets the module width.
  const withDigits = rules.fillUnsupportedBarcodes('^XA^BY3^FO10,20^B8N,40^FD9638507^FS^XZ');
  assert.match(withDigits, /^\^XA\^BY3\^FO10,20\^GFA,1040,1040,26,[0-9A-F]+\^FS\^FO22,64\^A0N,27,22\^FD96385074\^FS\^XZ$/);
});

test('what the renderer is given: the labels asked for, filled in, and their size', () => {
  const job = '^XA^PW406^LL203^FO0,0^BUN,20,N^FD01234567890^FS^XZ^XA^FDsecond^FS^XZ';
  const prepared = rules.prepareLabels(job, 1);
  assert.equal(prepared.widthMm, 50.75);
  assert.equal(prepared.heightMm, 25.375);
  assert.equal(prepared.dotsPerMm, 8);
  assert.match(prepared.zpl, /^\^XA\^PW406\^LL203\^FO0,0\^GFA,[^]+\^FS\^XZ$/);
  assert.throws(() => rules.prepareLabels('%!PS', 1), /no ZPL label in this job/);
});
