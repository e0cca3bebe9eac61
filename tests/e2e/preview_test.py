#!/usr/bin/python3
"""Label previews in the real window, driven through WebKit's WebDriver under Xvfb.

Starts brimtrace-print with --automation on a fresh data directory, with a TCP sink standing in
for the physical printer, sends labels from the corpus (tests/fixtures/labels), a PDF and a job
the renderer cannot draw over the RAW route, and checks what the job cards and the detail view
show. Screenshots of both land in the artifacts folder.

Usage: preview_test.py --binary PATH --version VERSION --artifacts DIR [unittest options]
"""

import json
import shutil
import tempfile
import unittest
from pathlib import Path

from e2e_support import PageHelpers, close_window, free_port, open_window, run_tests, wait_for
from window_test import PrinterSink, send_raw

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

LABELS = Path(__file__).resolve().parent.parent / "fixtures" / "labels"
EXPECTED = json.loads((LABELS / "expected.json").read_text())

# Everything the test looks at in one card, read in one go (the list re-renders on refreshes).
CARD_STATE = """
return [...document.querySelectorAll('#jobs .job')].map((card) => {
  const slot = card.querySelector('.label-preview');
  const picture = slot && slot.querySelector('img, canvas');
  const drawn = picture && (picture.tagName === 'CANVAS' ? picture.width > 0 : picture.complete && picture.naturalWidth > 0);
  return {
    text: card.innerText,
    slot: slot ? slot.dataset.state || 'waiting' : null,
    slotText: slot ? slot.textContent : null,
    drawn: Boolean(drawn),
  };
});
"""

DETAIL_STATE = """
const detail = document.getElementById('job-detail');
return {
  hidden: detail.hidden,
  title: detail.querySelector('.detail-title').textContent,
  facts: detail.querySelector('.detail-facts').innerText,
  codes: [...detail.querySelectorAll('.detail-codes .chip')].map((chip) => chip.textContent),
  images: [...detail.querySelectorAll('.detail-labels img')].filter((i) => i.complete && i.naturalWidth > 0).length,
  labelsText: detail.querySelector('.detail-labels').innerText,
  more: detail.querySelector('.detail-more').textContent,
  note: detail.querySelector('.detail-note').textContent,
  text: detail.querySelector('.detail-text').textContent,
  markup: detail.querySelectorAll('.detail-text *').length,
};
"""


class PreviewTest(PageHelpers, unittest.TestCase):
    """Each test opens a window of its own on a fresh data folder and sends the jobs it looks at."""

    @classmethod
    def setUpClass(cls):
        cls.sink = PrinterSink()

    @classmethod
    def tearDownClass(cls):
        cls.sink.stop()

    def setUp(self):
        self.home = Path(tempfile.mkdtemp(prefix="brimtrace-preview-"))
        self.listen_port = free_port()
        self.driver, _ = open_window(self.home, settings={
            "listenAddr": f"127.0.0.1:{self.listen_port}", "forwardAddr": f"127.0.0.1:{self.sink.port}"})
        self.jobs = []  # what this test sent, oldest first: (name, bytes)
        self.wait_pill("Capturing · raw-proxy")

    def tearDown(self):
        close_window(self.driver, self.home)
        shutil.rmtree(self.home, ignore_errors=True)

    def cards(self):
        return self.driver.execute_script(CARD_STATE)

    def card_of(self, name):
        """The card of a job sent by this suite: cards are newest first."""
        index = len(self.jobs) - 1 - [sent for sent, _ in self.jobs].index(name)
        return self.cards()[index], index

    def send(self, name, data):
        send_raw(self.listen_port, data)
        self.jobs.append((name, data))
        wait_for(f"the card of {name}", lambda: len(self.cards()) == len(self.jobs))

    def show_card(self, index):
        self.driver.execute_script(
            "document.querySelectorAll('#jobs .job')[arguments[0]].scrollIntoView({block: 'nearest'});", index)

    def wait_card(self, name, predicate, what):
        def check():
            card, index = self.card_of(name)
            self.show_card(index)
            return predicate(card)
        wait_for(f"{name}: {what}", check, timeout=60)

    def open_detail(self, name):
        _, index = self.card_of(name)
        self.show_card(index)
        self.driver.find_elements(By.CSS_SELECTOR, "#jobs .job")[index].click()
        wait_for("the detail view", lambda: not self.driver.execute_script(DETAIL_STATE)["hidden"])

    def detail(self):
        return self.driver.execute_script(DETAIL_STATE)

    def close_detail(self):
        self.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
        wait_for("the detail view to close", lambda: self.detail()["hidden"])

    # The steps.

    def test_01_zpl_cards_show_their_first_label(self):
        for name in ("shipping_full_01.zpl", "qr_01.zpl", "multi_label_three.zpl", "retail_upca_01.zpl"):
            self.send_label(name)
        for name in ("shipping_full_01.zpl", "qr_01.zpl", "retail_upca_01.zpl"):
            self.wait_card(name, lambda card: card["drawn"], "its first label drawn")
            card, _ = self.card_of(name)
            self.assertEqual(card["slotText"], "")
        self.wait_card("multi_label_three.zpl", lambda card: card["drawn"], "its first label drawn")
        card, _ = self.card_of("multi_label_three.zpl")
        self.assertEqual(card["slotText"], "+2 more labels")
        self.assertTrue(card["text"].startswith("CARTON-1\n"), card["text"])

    def send_label(self, name):
        self.send(name, (LABELS / name).read_bytes())

    def send_pdf_and_broken(self):
        pdf = b"%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n"
        self.send("document.pdf", pdf)
        self.send("broken", b"^XA^BQ^FD")
        return pdf

    def test_02_pdf_and_undrawable_jobs(self):
        self.send_label("shipping_full_01.zpl")
        pdf = self.send_pdf_and_broken()
        self.wait_card("broken", lambda card: card["slot"] == "failed", "a failed preview")
        card, _ = self.card_of("broken")
        self.assertTrue(card["slotText"].startswith("Preview unavailable: "), card["slotText"])
        # The PDF card has its name and size and no preview at all.
        self.wait_card("document.pdf", lambda card: card["slot"] is None, "no preview")
        card, _ = self.card_of("document.pdf")
        self.assertIn(f"{len(pdf)} bytes · forwarded", card["text"])
        # The failure stays on its own card.
        self.wait_card("shipping_full_01.zpl", lambda card: card["drawn"], "its first label drawn")

    def test_03_detail_view_shows_every_label_the_codes_and_the_text(self):
        name = "multi_label_three.zpl"
        self.send_label(name)
        self.open_detail(name)
        wait_for("three labels drawn", lambda: self.detail()["images"] == 3, timeout=60)
        detail = self.detail()
        self.assertEqual(detail["title"], "CARTON-1")
        self.assertEqual(detail["codes"], [f"CODE_128 · CARTON-{n}" for n in (1, 2, 3)])
        data = (LABELS / name).read_bytes()
        self.assertIn("Source\nraw-proxy · 127.0.0.1:", detail["facts"])
        self.assertIn(f"Size\n{len(data):,} bytes", detail["facts"])
        self.assertIn("Forwarding\nforwarded", detail["facts"])
        self.assertEqual(detail["text"], data.decode())
        self.assertEqual(detail["more"], "")
        self.screenshot("preview-detail-view.png")
        self.close_detail()

    def test_04_detail_view_draws_twenty_labels_then_counts_the_rest(self):
        job = "".join(f"^XA^FO40,40^BY2^BCN,80^FDL{n}^FS^FO40,160^A0N,30,30^FD<b>{n}</b>^FS^XZ\n"
                      for n in range(1, 24)).encode()
        self.send("twenty-three", job)
        self.wait_card("twenty-three", lambda card: card["drawn"], "its first label drawn")
        self.assertEqual(self.card_of("twenty-three")[0]["slotText"], "+22 more labels")
        self.open_detail("twenty-three")
        wait_for("twenty labels drawn", lambda: self.detail()["images"] == 20, timeout=60)
        detail = self.detail()
        self.assertEqual(detail["more"], "and 3 more")
        self.assertEqual(len(detail["codes"]), 23)
        # The job's text is shown as its characters, never as markup.
        self.assertIn("^FD<b>1</b>^FS", detail["text"])
        self.assertEqual(detail["markup"], 0)
        self.close_detail()

    def test_05_pdf_detail_and_failed_detail(self):
        self.send_pdf_and_broken()
        self.open_detail("document.pdf")
        wait_for("the PDF note", lambda: self.detail()["note"].startswith("PDF document · "))
        self.assertEqual(self.detail()["images"], 0)
        self.close_detail()
        self.open_detail("broken")
        wait_for("the failure", lambda: self.detail()["labelsText"].startswith("Preview unavailable: "),
                 timeout=60)
        self.close_detail()

    def test_06_the_job_text_shown_is_its_first_64_kib(self):
        big = b"^XA^FO40,40^BCN,80^FDBIG^FS" + b"^FX" + b"x" * (70 * 1024) + b"^XZ"
        self.send("big", big)
        self.open_detail("big")
        wait_for("the text", lambda: len(self.detail()["text"]) == 64 * 1024)
        detail = self.detail()
        self.assertEqual(detail["text"], big[:64 * 1024].decode())
        self.assertEqual(detail["note"], "The text shown is the start of the job.")
        self.close_detail()

    def test_07_screenshot_of_the_job_list(self):
        for name in ("shipping_full_01.zpl", "qr_01.zpl", "product_full_03.zpl", "shipping_full_02.zpl"):
            self.send_label(name)
        self.driver.execute_script("window.scrollTo(0, 0);")
        wait_for("the top cards drawn", lambda: all(
            card["drawn"] or card["slot"] in (None, "failed") for card in self.cards()[:3]), timeout=60)
        self.screenshot("preview-job-list.png", show="jobs-card")

    def test_08_a_settings_block_first_and_a_long_label_without_a_length(self):
        settings = b"^XA~JS^MMT^PW812^LH0,0^MNY^XZ\n"
        self.send("settings-first", settings + b"^XA^FO40,40^A0N,50,50^FD Depot 12 Brno ^FS"
                  b"^FO40,120^GB700,4,4^FS^XZ")
        self.send("long", b"^XA^FO40,40^A0N,50,50^FDParcel to Leipzig^FS^FO40,1400^A0N,40,40^FDLicence plate^FS"
                  b"^FO40,1460^BY3^BCN,200^FDJJD0099^FS^XZ")
        self.wait_card("settings-first", lambda card: card["drawn"], "its label drawn")
        card, _ = self.card_of("settings-first")
        # One label prints; without a barcode the card is named by its first text.
        self.assertEqual(card["slotText"], "")
        self.assertTrue(card["text"].startswith("Depot 12 Brno\n"), card["text"])
        self.wait_card("long", lambda card: card["drawn"], "its label drawn")
        _, index = self.card_of("long")
        ratio = self.driver.execute_script(
            "const image = document.querySelectorAll('#jobs .job')[arguments[0]].querySelector('.label-preview img');"
            "return image.naturalHeight / image.naturalWidth;", index)
        self.assertGreater(ratio, 1660 / 812)  # not cut at 6 in

        self.open_detail("long")
        wait_for("the long label drawn", lambda: self.detail()["images"] == 1, timeout=60)
        drawn = self.driver.execute_script(LOWEST_DARK_ROW)
        self.assertEqual(drawn["width"], 812)
        self.assertGreaterEqual(drawn["height"], 1660)
        self.assertGreaterEqual(drawn["lowestDark"], 1650)  # the licence plate's bars are there
        self.screenshot("preview-long-label.png")
        self.close_detail()

        self.open_detail("settings-first")
        wait_for("the label drawn", lambda: self.detail()["images"] == 1, timeout=60)
        detail = self.detail()
        self.assertEqual(detail["title"], "Depot 12 Brno")
        self.assertEqual(detail["more"], "")
        self.screenshot("preview-settings-block-first.png")
        self.close_detail()


# The detail view's first picture: its size in dots and the lowest row holding a dark dot.
LOWEST_DARK_ROW = """
const image = document.querySelector('#job-detail .detail-labels img');
const canvas = document.createElement('canvas');
canvas.width = image.naturalWidth;
canvas.height = image.naturalHeight;
const context = canvas.getContext('2d');
context.drawImage(image, 0, 0);
const { data } = context.getImageData(0, 0, canvas.width, canvas.height);
let lowestDark = -1;
for (let i = 0; i < data.length; i += 4) if (data[i + 3] > 0 && data[i] < 128) lowestDark = Math.floor(i / 4 / canvas.width);
return { width: canvas.width, height: canvas.height, lowestDark };
"""


if __name__ == "__main__":
    run_tests()
