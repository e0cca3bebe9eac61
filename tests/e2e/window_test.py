#!/usr/bin/python3
"""The real window, driven through WebKit's own WebDriver under Xvfb.

Starts brimtrace-print with --automation on a fresh data directory, with a TCP sink standing in
for the physical printer, real CUPS, the real authorization server (tests/fixtures/oidc) and a
small stand-in for the BrimTrace service, then works the page as a user does.

Usage: window_test.py --binary PATH --version VERSION --artifacts DIR [unittest options]
"""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest
import urllib.parse
import urllib.request
from pathlib import Path

from e2e_support import (Options, PageHelpers, QuietHandler, SessionBus, close_window, free_port,
                         install_url_recorder, open_window, port_refuses, program_pids, run_tests,
                         serve_http, take_screenshot, wait_for)

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

HERE = Path(__file__).resolve().parent
FIXTURES = HERE.parent / "fixtures"
# axe-core, installed into the build folder with the page tests' packages (see tests/web).
AXE = Path(os.environ.get("BRIMTRACE_WEB_TEST_DEPS", "")) / "node_modules" / "axe-core" / "axe.min.js"


def send_raw(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)


class PrinterSink:
    """Stands in for a network label printer: accepts raw jobs and keeps their bytes."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.server.settimeout(0.2)
        self.port = self.server.getsockname()[1]
        self.jobs = []
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.server.accept()
            except OSError:
                continue
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        chunks = []
        with conn:
            conn.settimeout(10)
            while True:
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    break
                if not chunk:
                    break
                chunks.append(chunk)
        with self.lock:
            self.jobs.append(b"".join(chunks))

    def received(self):
        with self.lock:
            return list(self.jobs)

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.server.close()


class ServiceStandIn:
    """Stands in for the BrimTrace service: registers devices, accepts every uploaded event.

    An upload is held until `release` is set, so a test can look at the window meanwhile."""

    def __init__(self):
        self.requests = []
        self.sync_arrived = threading.Event()
        self.release = threading.Event()
        # Step by step: each upload waits for one `batches.release()` instead of `release`.
        self.step_by_step = False
        self.batches = threading.Semaphore(0)
        self.arrivals = threading.Semaphore(0)
        # An HTTP status every upload is answered with, instead of acknowledgements.
        self.fail_with = None
        stand_in = self

        class Handler(QuietHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"null")
                stand_in.requests.append((self.path, self.headers.get("Authorization"), body))
                if self.path == "/api/v1/devices/register":
                    answer = {"id": "device-e2e"}
                elif self.path == "/api/v1/sync":
                    stand_in.sync_arrived.set()
                    if stand_in.step_by_step:
                        stand_in.arrivals.release()
                        stand_in.batches.acquire(timeout=30)
                    else:
                        stand_in.release.wait(30)
                    if stand_in.fail_with:
                        self.send_error(stand_in.fail_with, "Service Unavailable")
                        return
                    answer = {"acknowledgements": [{"eventId": e["id"], "status": "accepted"} for e in body["events"]]}
                else:
                    self.send_error(404)
                    return
                data = json.dumps(answer).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server, self.origin = serve_http(Handler)

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class IdentityServer:
    """The real OAuth 2.0 device-grant server of the fixtures; ends when its input closes."""

    def __init__(self):
        self.process = subprocess.Popen(
            ["node", str(FIXTURES / "oidc" / "server.mjs"), "--lifetime", "900"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=FIXTURES,
        )
        port = int(self.process.stdout.readline())
        self.origin = f"http://127.0.0.1:{port}"
        self.issuer = f"{self.origin}/realms/dev"

    def approve(self, user_code):
        query = urllib.parse.urlencode({"user_code": user_code})
        request = urllib.request.Request(f"{self.origin}/test-control/approve?{query}", method="POST")
        with urllib.request.urlopen(request, timeout=10) as answer:
            assert answer.status == 204, answer.status

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)
        self.process.stdout.close()



class WindowTest(PageHelpers, unittest.TestCase):
    """Each test opens a window of its own on a fresh data folder; the servers and the CUPS
    queue stay for the whole suite."""

    @classmethod
    def setUpClass(cls):
        cls.sink = PrinterSink()
        cls.service = ServiceStandIn()
        cls.identity = IdentityServer()
        cls.queue = f"BrimTraceE2E_{os.getpid()}"
        # The suite creates the capture printer; one that was there before is left in place.
        cls.capture_printer_existed = subprocess.run(
            ["lpstat", "-v", "BrimTrace-Print"], capture_output=True).returncode == 0
        # Creating it also makes the capture spool and installs the pre-filter; both go again.
        cls.system_files_made = [path for path in (Path("/var/spool/brimtrace-print"),
                                                   Path("/usr/lib/cups/filter/brimtrace-capture"))
                                 if not path.exists()]
        subprocess.run(
            ["lpadmin", "-p", cls.queue, "-E", "-v", f"socket://127.0.0.1:{cls.sink.port}",
             "-m", "drv:///sample.drv/zebra.ppd"],
            check=True, capture_output=True,
        )

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["lpadmin", "-x", cls.queue], capture_output=True)
        if not cls.capture_printer_existed:
            subprocess.run(["lpadmin", "-x", "BrimTrace-Print"], capture_output=True)
        for path in cls.system_files_made:
            if path.is_dir():
                shutil.rmtree(path, ignore_errors=True)
            elif path.exists():
                path.unlink()
        cls.identity.stop()
        cls.service.stop()
        cls.sink.stop()

    def setUp(self):
        self.home = Path(tempfile.mkdtemp(prefix="brimtrace-e2e-"))
        self.opened_urls = install_url_recorder(self.home)
        self.listen_port = free_port()
        self.driver, self.data_dir = open_window(self.home, settings={
            "listenAddr": f"127.0.0.1:{self.listen_port}",
            "forwardAddr": f"127.0.0.1:{self.sink.port}",
            "apiBaseUrl": self.service.origin,
            "issuer": self.identity.issuer,
        })
        self.requests_before = len(self.service.requests)
        self.wait_pill("Capturing · raw-proxy")

    def tearDown(self):
        close_window(self.driver, self.home)
        shutil.rmtree(self.home, ignore_errors=True)

    def job_cards(self):
        """The job cards as the user reads them, taken in one go: the list re-renders on every refresh."""
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#jobs .job')].map((card) => ({"
            "  text: card.innerText,"
            "  chips: [...card.querySelectorAll('.chip')].map((chip) => chip.innerText),"
            "  markup: [...card.querySelectorAll('b, i, strong, em, img, script')]"
            "    .filter((element) => !element.closest('.label-preview')).length }));")  # not the label's picture

    def saved_settings(self):
        return json.loads((self.data_dir / "config.json").read_text())

    def sign_in(self):
        """Signs this window's device in with the identity server."""
        self.press("login")
        code = wait_for("the user code", lambda: self.text("login-code"))
        self.identity.approve(code)
        self.wait_text("login-state", "Signed in to BrimTrace.", timeout=30)

    def capture(self, label, pending):
        """Sends `label` to the RAW listener and waits until the page counts `pending` scans."""
        send_raw(self.listen_port, label)
        self.wait_text("pending-count", str(pending))

    def choose_queue(self):
        """Lists the installed printers and picks the suite's network queue."""
        self.press("refresh-printers")
        wait_for("the suite's queue to be offered", lambda: self.queue in [
            o.get_attribute("value") for o in Select(self.element("forwardPrinter")).options])
        Select(self.element("forwardPrinter")).select_by_value(self.queue)

    def create_capture_printer(self):
        self.choose_queue()
        self.press("install-printer")
        state = self.element("virtual-printer-state")
        wait_for("the capture printer to be ready", lambda: "ready" in state.get_attribute("class"), timeout=60)

    def set_field(self, element_id, value):
        field = self.element(element_id)
        field.clear()
        field.send_keys(value)

    # The steps.

    def test_01_window_starts_and_begins_capture(self):
        self.assertEqual(self.driver.title, "BrimTrace Print")
        self.wait_pill("Capturing · raw-proxy")
        self.assertIn("live", self.element("status-pill").get_attribute("class"))
        self.wait_text("version-label", f"Version {Options.version}")
        self.assertEqual(self.text("job-hint"), "Ready for print jobs")
        self.assertEqual(self.text("jobs"), "No jobs captured yet.")
        self.assertEqual(self.element("listenAddr").get_attribute("value"), f"127.0.0.1:{self.listen_port}")
        # Everything the page loaded came from the program itself.
        loaded = self.driver.execute_script(
            "return [location.href, ...performance.getEntriesByType('resource').map((e) => e.name)];")
        self.assertEqual([url for url in loaded if not url.startswith("brimtrace://app/")], [])
        self.screenshot("window-after-start.png")

    def test_02_raw_label_appears_at_the_top_with_chips_and_counters(self):
        label = b"^XA^FO50,50^BCN,100,Y,N,N^FD12345678^FS^FO50,200^BQN,2,5^FDQA,https://example.test/p/1^FS^XZ"
        send_raw(self.listen_port, label)
        wait_for("the job card", lambda: len(self.job_cards()) == 1)
        card = self.job_cards()[0]
        self.assertIn("2 barcodes detected", card["text"])
        self.assertEqual(card["chips"], ["CODE_128 · 12345678", "QR_CODE · QA,https://example.test/p/1"])
        self.assertIn(f"{len(label)} bytes · forwarded", card["text"])
        self.assertTrue(card["text"].startswith("12345678\n"), card["text"])
        self.wait_text("job-count", "1")
        self.assertEqual(self.text("code-count"), "2")
        self.assertEqual(self.text("pending-count"), "2")
        self.assertEqual(self.text("job-hint"), "1 retained locally")
        wait_for("the printer to receive the label", lambda: label in self.sink.received())
        self.screenshot("window-after-job.png", show="jobs-card")
        self.driver.execute_script("window.scrollTo(0, 0);")

    def test_03_markup_in_a_label_is_shown_as_its_characters(self):
        send_raw(self.listen_port, b"^XA^FO20,20^BCN,80^FD<b>bold</b>&amp;^FS^XZ")
        wait_for("the job card", lambda: len(self.job_cards()) == 1)
        top = self.job_cards()[0]
        self.assertIn("1 barcode detected", top["text"])
        self.assertEqual(top["chips"], ["CODE_128 · <b>bold</b>&amp;"])
        self.assertEqual(top["markup"], 0)
        self.wait_text("code-count", "1")

    def test_03b_cards_are_titled_by_their_job_and_the_sender_shows_in_the_details(self):
        send_raw(self.listen_port, b"^XA^FO20,20^BCN,80^FD1Z999AA10123456784^FS^XZ")
        wait_for("the first card", lambda: len(self.job_cards()) == 1)
        send_raw(self.listen_port, b"^XA^FO20,20^A0N,40^FDNo code here^FS^XZ")
        wait_for("the second card", lambda: len(self.job_cards()) == 2)
        titles = self.driver.execute_script(
            "return [...document.querySelectorAll('#jobs .job-title')].map((t) => t.textContent);")
        self.assertEqual(titles, ["Print job", "1Z999AA10123456784"])
        self.assertNotIn("127.0.0.1", self.text("jobs"))
        self.screenshot("job-card-titles.png", show="jobs-card")
        self.driver.find_elements("css selector", "#jobs .job")[1].click()
        wait_for("the detail view", lambda: self.driver.find_element("css selector", "#job-detail .detail-title").text)
        self.assertEqual(self.driver.find_element("css selector", "#job-detail .detail-title").text, "1Z999AA10123456784")
        facts = self.driver.find_element("css selector", "#job-detail .detail-facts").text
        self.assertRegex(facts, r"Source\s*raw-proxy · 127\.0\.0\.1:\d+")
        self.driver.find_element("css selector", "#job-detail .detail-close").click()

    def contrast_failures(self, within):
        """What axe-core finds too faint (below 4.5:1) in the part of the page `within` names, and
        what it could not decide."""
        if not getattr(self.driver, "axe_loaded", False):
            self.driver.execute_script(AXE.read_text())
            self.driver.axe_loaded = True
        # axe cannot read text over a gradient; the page's is checked at its lightest colour,
        # the hardest for light text.
        self.driver.execute_script("document.body.style.background = '#172554';")
        found = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document.querySelector(arguments[0]), {runOnly: ['color-contrast']})"
            ".then((r) => done({"
            "  failures: r.violations.flatMap((v) => v.nodes.map((n) => n.target.join(' ') + ': ' + n.failureSummary)),"
            "  checked: r.passes.reduce((n, v) => n + v.nodes.length, 0),"
            "  undecided: r.incomplete.flatMap((v) => v.nodes.map((n) => n.target.join(' ')))}),"
            "      (e) => done({failures: ['axe failed: ' + e], checked: 0, undecided: []}));", within)
        self.driver.execute_script("document.body.style.background = '';")
        self.assertGreater(found["checked"], 0, "axe checked nothing")
        # Left undecided by axe, and read by eye: the decorative mark on its own gradient and the
        # choices, whose arrow is a background picture.
        undecided = set(found["undecided"]) - {".mark", "#mode", "#forwardPrinter"}
        return found["failures"] + [f"{target}: undecided" for target in sorted(undecided)]

    def test_03c_text_and_controls_are_clear_and_the_list_starts_on_screen(self):
        self.assertTrue(AXE.is_file(), f"axe-core is not installed at {AXE}")
        send_raw(self.listen_port, b"^XA^FO20,20^BCN,80^FDCONTRAST-1^FS^XZ")
        send_raw(self.listen_port, b"^XA^FO20,20^A0N,40^FDNo code^FS^XZ")
        wait_for("two cards", lambda: len(self.job_cards()) == 2)
        # The list is at the top of the default window, and the page (not a box of its own)
        # scrolls it.
        place = self.driver.execute_script(
            "const list = document.getElementById('jobs');"
            "return {top: list.getBoundingClientRect().top, firstBottom: list.querySelector('.job').getBoundingClientRect().bottom,"
            "        height: innerHeight, overflow: getComputedStyle(list).overflowY, scrollY: scrollY};")
        self.assertEqual(place["scrollY"], 0)
        self.assertLess(place["firstBottom"], place["height"], place)
        self.assertEqual(place["overflow"], "visible", place)
        self.assertEqual(self.contrast_failures("body"), [])
        self.screenshot("window-contrast-main.png")

        # The detail dialog: contrast, and focus stays inside until it closes.
        card = self.driver.find_elements("css selector", "#jobs .job")[1]
        card.click()
        wait_for("the detail view", lambda: self.element("job-detail").is_displayed())
        wait_for("the job text", lambda: self.driver.find_element("css selector", "#job-detail .detail-text").text)
        self.assertEqual(self.contrast_failures("#job-detail"), [])
        self.screenshot("window-contrast-detail.png")
        # Focus starts on Close; Tab (or Shift+Tab) as many times as there are controls goes
        # round the dialog once and comes back there, never leaving it on the way.
        where = ("const e = document.activeElement;"
                 "return [e.closest('#job-detail') !== null, e.classList.contains('detail-close')];")
        self.assertEqual(self.driver.execute_script(where), [True, True])
        controls = self.driver.execute_script(
            "return [...document.querySelectorAll('#job-detail button, #job-detail [tabindex=\"0\"]')]"
            ".filter((c) => !c.disabled && c.getClientRects().length > 0).length;")
        self.assertGreaterEqual(controls, 2)
        def forward():
            ActionChains(self.driver).send_keys(Keys.TAB).perform()

        def backward():
            ActionChains(self.driver).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()

        for press in (forward, backward):
            for step in range(1, controls + 1):
                press()
                inside, on_close = self.driver.execute_script(where)
                self.assertTrue(inside, "focus left the dialog")
                self.assertEqual(on_close, step == controls)
        ActionChains(self.driver).send_keys(Keys.ESCAPE).perform()
        wait_for("the detail view to close", lambda: not self.element("job-detail").is_displayed())
        self.assertTrue(self.driver.execute_script(
            "return document.activeElement === document.querySelectorAll('#jobs .job')[1];"), "focus is back on the card")

    def test_04_saving_settings_while_capturing_restarts_capture(self):
        old_port, new_port = self.listen_port, free_port()
        self.set_field("listenAddr", f"  127.0.0.1:{new_port} ")
        self.press("save")
        wait_for("the new listen port to accept", lambda: not port_refuses(new_port))
        self.assertTrue(port_refuses(old_port), "the old listener still accepts")
        self.wait_pill("Capturing · raw-proxy")
        self.assertEqual(self.saved_settings()["listenAddr"], f"127.0.0.1:{new_port}")
        self.assertEqual(self.element("listenAddr").get_attribute("value"), f"127.0.0.1:{new_port}")
        label = b"^XA^BCN^FDAFTERSAVE^FS^XZ"
        label += b"\n" * (12345 - len(label))
        send_raw(new_port, label)
        wait_for("the job on the new port", lambda: len(self.job_cards()) == 1)
        # The byte count with the locale's digit grouping (12,345 in English).
        self.assertRegex(self.job_cards()[0]["text"], r"\b12[,.\u00a0\u202f ]345 bytes · forwarded")

    def test_04b_a_spool_file_named_with_markup_is_shown_as_its_name(self):
        Select(self.element("mode")).select_by_value("both")
        self.press("save")
        self.wait_pill("Capturing · both")
        name = "<img src=x onerror=\"document.title='injected'\">.zpl"
        spool = Path(self.element("spoolDir").get_attribute("value"))
        (spool / name).write_bytes(b"^XA^BCN^FDSPOOLED^FS^XZ")
        wait_for("the spooled job", lambda: self.job_cards()[0]["chips"] == ["CODE_128 · SPOOLED"])
        top = self.job_cards()[0]
        self.assertTrue(top["text"].startswith(f"{name}\n"), top["text"])
        self.assertEqual(top["markup"], 0)
        self.assertEqual(self.driver.title, "BrimTrace Print")
        Select(self.element("mode")).select_by_value("raw-proxy")
        self.press("save")
        self.wait_pill("Capturing · raw-proxy")

    def test_04c_a_printer_that_is_away_is_shown_and_send_again_delivers_the_kept_label(self):
        # No printer at all: capture goes on, and the pill says labels go nowhere.
        self.element("forwardAddr").clear()
        self.press("save")
        self.wait_pill("Capturing, not forwarding: choose a printer")
        self.assertIn("warn", self.element("status-pill").get_attribute("class"))
        # A printer that is away: the missed job is counted until one reaches a printer again.
        self.set_field("forwardAddr", f"127.0.0.1:{free_port()}")
        self.press("save")
        self.wait_pill("Capturing · raw-proxy")
        label = b"^XA^FO40,40^BCN,80^FDRESEND-ME^FS^XZ"
        send_raw(self.listen_port, label)
        self.wait_pill("Printer unreachable: 1 job not forwarded")
        self.assertIn("warn", self.element("status-pill").get_attribute("class"))
        card = self.job_cards()[0]
        self.assertIn("not forwarded", card["text"])
        self.screenshot("printer-unreachable.png")
        # The printer is back: "Send again" forwards the kept bytes as a job of its own.
        self.set_field("forwardAddr", f"127.0.0.1:{self.sink.port}")
        self.press("save")
        received_before = self.sink.received().count(label)
        wait_for("the Send again button", lambda: self.driver.execute_script(
            "return document.querySelector('#jobs .job .send-again') !== null;"))
        self.driver.execute_script("document.querySelector('#jobs .job .send-again').click();")
        wait_for("the resent job", lambda: len(self.job_cards()) == 2)
        self.assertIn("sent again", self.job_cards()[0]["text"])
        self.assertIn("forwarded", self.job_cards()[0]["text"])
        wait_for("the printer to receive the label once more",
                 lambda: self.sink.received().count(label) == received_before + 1)
        self.wait_pill("Capturing · raw-proxy")
        # Its barcode was queued by the first job, not again.
        self.assertEqual(self.text("pending-count"), "1")
        self.screenshot("sent-again.png", show="jobs-card")

    def test_05_stop_and_start_capture(self):
        self.press("stop")
        self.wait_pill("Stopped")
        self.assertNotIn("live", self.element("status-pill").get_attribute("class"))
        self.assertTrue(port_refuses(self.listen_port))
        self.press("start")
        self.wait_pill("Capturing · raw-proxy")
        wait_for("the listener to accept again", lambda: not port_refuses(self.listen_port))

    def test_06_a_failed_start_shows_the_capture_error(self):
        with socket.create_server(("127.0.0.1", 0)) as taken:
            busy = taken.getsockname()[1]
            self.set_field("listenAddr", f"127.0.0.1:{busy}")
            self.press("start")
            self.wait_pill("Capture error")
            wait_for("the capture error hint",
                     lambda: self.text("job-hint") == f"Capture unavailable: bind RAW capture listener 127.0.0.1:{busy}")
        # "Stop" clears the error; a start that works after it captures again.
        self.press("stop")
        self.wait_pill("Stopped")
        self.set_field("listenAddr", f"127.0.0.1:{self.listen_port}")
        self.press("start")
        self.wait_pill("Capturing · raw-proxy")

    def test_06b_a_capture_error_says_why_beside_the_buttons_and_saving_mends_it(self):
        with socket.create_server(("127.0.0.1", 0)) as taken:
            busy = taken.getsockname()[1]
            self.set_field("listenAddr", f"127.0.0.1:{busy}")
            self.press("start")
            self.wait_pill("Capture error")
            reason = f"Capture did not start: bind RAW capture listener 127.0.0.1:{busy}"
            self.wait_text("capture-error", reason)
        self.assertIn("error", self.element("status-pill").get_attribute("class"))
        # Right under the buttons, whole, and on screen without scrolling.
        place = self.driver.execute_script(
            "const line = document.getElementById('capture-error').getBoundingClientRect();"
            "const start = document.getElementById('start').getBoundingClientRect();"
            "return {gap: line.top - start.bottom, bottom: line.bottom, height: innerHeight,"
            "        scrollY: scrollY, cut: line.width + 1 < document.getElementById('capture-error').scrollWidth};")
        self.assertEqual(place["scrollY"], 0)
        self.assertLess(place["gap"], 24, place)
        self.assertLessEqual(place["bottom"], place["height"], place)
        self.assertFalse(place["cut"], place)
        self.screenshot("capture-error-beside-buttons.png")
        # "Save settings" with a listen address that works starts capture again.
        self.set_field("listenAddr", f"127.0.0.1:{self.listen_port}")
        self.press("save")
        self.wait_pill("Capturing · raw-proxy")
        wait_for("the listener to accept", lambda: not port_refuses(self.listen_port))
        self.wait_text("capture-error", "")
        self.assertFalse(self.element("capture-error").is_displayed())

    def test_07_choosing_a_printer_fills_the_raw_destination(self):
        self.set_field("forwardAddr", "192.0.2.1:9100")
        self.press("refresh-printers")
        wait_for("the printer refresh to finish",
                 lambda: self.text("virtual-printer-state") != "Refreshing installed printers…")
        choices = {o.get_attribute("value"): o.text for o in Select(self.element("forwardPrinter")).options}
        self.assertEqual(choices[self.queue], f"{self.queue} · 127.0.0.1:{self.sink.port}")
        Select(self.element("forwardPrinter")).select_by_value(self.queue)
        self.assertEqual(self.element("forwardAddr").get_attribute("value"), f"127.0.0.1:{self.sink.port}")
        self.assertEqual(self.text("forward-printer-help"), f"Detected RAW network endpoint: 127.0.0.1:{self.sink.port}")
        self.assertTrue(self.element("install-printer").is_enabled())

    def test_08_create_capture_printer_reaches_the_ready_state(self):
        self.create_capture_printer()
        self.assertTrue(self.element("remove-printer").is_enabled())
        self.assertTrue(self.element("install-printer").is_enabled())
        self.assertEqual(self.saved_settings()["forwardPrinter"], self.queue)
        choices = [o.get_attribute("value") for o in Select(self.element("forwardPrinter")).options]
        self.assertNotIn("BrimTrace-Print", choices)
        self.wait_pill("Capturing · raw-proxy")

    def test_09_remove_capture_printer(self):
        self.create_capture_printer()
        self.press("remove-printer")
        state = self.element("virtual-printer-state")
        wait_for("the capture printer to be gone",
                 lambda: state.text not in ("Removing BrimTrace Print…", "Refreshing installed printers…")
                 and "ready" not in state.get_attribute("class"), timeout=60)
        wait_for("remove to be disabled", lambda: not self.element("remove-printer").is_enabled())

    def syncs(self):
        """The uploads this test's window made."""
        return sum(1 for path, _, _ in self.service.requests[self.requests_before:] if path == "/api/v1/sync")

    def test_09a_settings_that_cannot_be_saved_say_so_under_the_buttons(self):
        # A folder where the settings file's temporary sibling goes: every write fails, also as root.
        blocker = self.data_dir / "config.tmp"
        blocker.mkdir()
        (blocker / "keep").write_text("x")
        try:
            self.press("save")
            wait_for("the save failure", lambda: self.text("capture-action-state").startswith("Settings not saved: "))
            self.screenshot("failure-settings-not-saved.png", show="capture-action-state")
            self.press("start")
            wait_for("the start's save failure", lambda: self.text("capture-action-state").startswith("Settings not saved: "))
        finally:
            shutil.rmtree(blocker)
        self.press("save")
        wait_for("a successful save to clear the line", lambda: self.text("capture-action-state") == "")
        self.assertFalse(self.element("capture-action-state").is_displayed())
        self.wait_pill("Capturing · raw-proxy")

    def test_09b_sync_while_signed_out_says_why(self):
        self.capture(b"^XA^BCN^FDSIGNED-OUT^FS^XZ", pending=1)
        self.press("sync")
        self.wait_text("login-state", "Sync failed: not signed in to BrimTrace")
        self.assertEqual(self.syncs(), 0)
        self.screenshot("failure-sync-signed-out.png", show="brimtrace-card")

    def test_09c_sign_in_with_the_identity_server_unreachable_says_so(self):
        self.driver.execute_script("document.querySelector('details.connection').open = true;")
        self.set_field("issuer", f"http://127.0.0.1:{free_port()}/realms/dev")
        self.press("save")
        self.wait_text("capture-action-state", "")
        self.press("login")
        wait_for("the sign-in failure", lambda: self.text("login-state").startswith("Sign-in failed: "))
        self.assertEqual(self.text("login-code"), "")
        self.screenshot("failure-sign-in-unreachable.png", show="brimtrace-card")
        self.set_field("issuer", self.identity.issuer)
        self.press("save")
        wait_for("the issuer to be saved back",
                 lambda: self.saved_settings()["issuer"] == self.identity.issuer)
        self.driver.execute_script("document.querySelector('details.connection').open = false;")

    def test_10_sign_in_shows_the_code_and_reaches_signed_in(self):
        self.press("login")
        code = wait_for("the user code", lambda: self.text("login-code"))
        self.assertEqual(self.text("login-state"), "Authorize this device in your browser…")
        opened = wait_for("the verification page to open",
                          lambda: self.opened_urls.exists() and self.opened_urls.read_text().split())
        self.assertTrue(opened[-1].startswith(self.identity.origin + "/realms/dev/device"), opened)
        self.identity.approve(code)
        self.wait_text("login-state", "Signed in to BrimTrace.", timeout=30)
        self.assertEqual(self.text("login-code"), "")

    def test_10b_sign_in_without_a_browser_shows_the_address_and_still_signs_in(self):
        # The desktop's handler for links names a program that is not there: opening fails.
        browser = self.home / "data" / "applications" / "e2e-browser.desktop"
        browser.write_text(browser.read_text().replace(str(self.home / "record-url"), "/nonexistent/browser"))
        self.press("login")
        code = wait_for("the user code", lambda: self.text("login-code"))
        self.assertEqual(self.text("login-url"), self.identity.issuer + "/device")
        wait_for("the note that no browser opened", lambda: self.text("login-note").startswith("No browser opened ("))
        self.assertEqual(self.text("login-state"), "Authorize this device in your browser…")
        self.assertEqual(self.driver.execute_script(
            "return ['login-url', 'login-code'].map((id) => getComputedStyle(document.getElementById(id)))"
            ".map((style) => style.getPropertyValue('user-select') || style.getPropertyValue('-webkit-user-select'));"),
            ["text", "text"])
        self.press("copy-login-code")
        self.wait_text("copy-login-code", "Copied")
        self.screenshot("sign-in-without-browser.png", show="brimtrace-card")
        # Entered on another device: the page was polling all along.
        self.identity.approve(code)
        self.wait_text("login-state", "Signed in to BrimTrace.", timeout=30)
        self.assertFalse(self.element("login-details").is_displayed())
        self.assertFalse(self.opened_urls.exists())

    def test_11_sync_uploads_the_pending_scans(self):
        self.sign_in()
        self.capture(b"^XA^FO20,20^BCN,80^FD<b>bold</b>&amp;^FS^FO20,120^BCN,80^FDSECOND^FS^XZ", pending=2)
        pending = 2
        self.press("sync")
        try:
            wait_for("the upload to reach the service", self.service.sync_arrived.is_set)
            # While the upload waits for the service, quick commands are still answered: the
            # upload runs in a lane of its own.
            self.driver.execute_script(
                "window.order = [];"
                "window.brimtrace.invoke('get_status').then(() => window.order.push('get_status'));")
            wait_for("the status to be answered while the upload waits",
                     lambda: self.driver.execute_script("return window.order;") == ["get_status"])
            self.assertFalse(self.service.release.is_set())
        finally:
            self.service.release.set()
        self.wait_text("login-state", f"Synced {pending}. 0 pending.")
        self.wait_text("pending-count", "0")
        paths = [path for path, _, _ in self.service.requests[self.requests_before:]]
        self.assertEqual(paths, ["/api/v1/devices/register", "/api/v1/sync"])
        uploaded = [e["payload"]["rawValue"] for e in self.service.requests[-1][2]["events"]]
        self.assertIn("<b>bold</b>&amp;", uploaded)

    def test_11b_a_failing_service_shows_the_sync_failure(self):
        self.sign_in()
        self.capture(b"^XA^BCN^FDFAILING-SERVICE^FS^XZ", pending=1)
        self.service.fail_with = 503
        try:
            self.press("sync")
            wait_for("the sync failure",
                     lambda: self.text("login-state").startswith("Sync failed: BrimTrace sync failed with 503"))
            self.screenshot("failure-sync-service-error.png", show="brimtrace-card")
        finally:
            self.service.fail_with = None
        self.assertEqual(self.text("pending-count"), "1")
        self.press("sync")
        self.wait_text("login-state", "Synced 1. 0 pending.")

    def test_11c_sync_now_drains_250_scans_in_three_batches(self):
        self.sign_in()
        fields = b"".join(b"^FO20,20^BCN,40^FDDRAIN%03d^FS" % i for i in range(250))
        self.capture(b"^XA" + fields + b"^XZ", pending=250)
        before = self.syncs()
        self.service.step_by_step = True
        try:
            self.press("sync")
            self.assertTrue(self.service.arrivals.acquire(timeout=20))
            self.assertFalse(self.element("sync").is_enabled(), "Sync now stays pressed while it runs")
            self.service.batches.release()
            self.wait_text("login-state", "Uploading… 100 synced, 150 pending.")
            self.assertTrue(self.service.arrivals.acquire(timeout=20))
            self.screenshot("sync-running.png", show="brimtrace-card")
            self.assertFalse(self.element("sync").is_enabled())
            self.service.batches.release()
            self.wait_text("login-state", "Uploading… 200 synced, 50 pending.")
            self.assertTrue(self.service.arrivals.acquire(timeout=20))
            self.service.batches.release()
            self.wait_text("login-state", "Synced 250. 0 pending.")
        finally:
            self.service.step_by_step = False
            for _ in range(3):
                self.service.batches.release()
        self.wait_text("pending-count", "0")
        wait_for("Sync now to come back", lambda: self.element("sync").is_enabled())
        self.assertEqual(self.syncs() - before, 3)
        sizes = [len(body["events"]) for path, _, body in self.service.requests[-3:]]
        self.assertEqual(sizes, [100, 100, 50])

    def test_11d_automatic_upload_runs_only_when_turned_on(self):
        self.sign_in()
        before = self.syncs()
        before_requests = len(self.service.requests)
        self.assertFalse(self.element("autoUpload").is_selected())
        self.capture(b"^XA^BCN^FDAUTO-OFF^FS^XZ", pending=1)
        # Turned off, nothing leaves: each captured job would wake an upload, so once a later
        # job has been counted the first one's upload would have gone, and none has.
        self.capture(b"^XA^BCN^FDAUTO-OFF-2^FS^XZ", pending=2)
        self.assertEqual(self.syncs(), before)

        self.driver.execute_script("document.querySelector('details.connection').open = true;")
        self.element("autoUpload").click()
        self.press("save")
        wait_for("the setting to be saved",
                 lambda: self.saved_settings().get("autoUpload") is True)
        # Saving restarted capture; a job sent while the old listener was closing never arrives
        # (or is refused), so it goes again until the printer has it (and with it, capture).
        label = b"^XA^BCN^FDAUTO-ON-1^FS^FO20,80^BCN^FDAUTO-ON-2^FS^XZ"
        for _ in range(5):
            try:
                send_raw(self.listen_port, label)
            except ConnectionRefusedError:
                pass  # refused while the new listener was not yet there: the next round sends it
            try:
                wait_for("the printer to receive the job", lambda: label in self.sink.received(), timeout=5)
                break
            except AssertionError:
                continue
        # The job wakes the upload (any captured job does, so the waiting scan may have gone
        # with an earlier one, such as the capture printer's spool after the restart).
        def uploaded():
            return [e["payload"]["rawValue"] for path, _, body in self.service.requests[before_requests:]
                    if path == "/api/v1/sync" for e in body["events"]]
        wait_for("the automatic upload to take every scan", lambda: len(uploaded()) == 4, timeout=30)
        self.assertEqual(uploaded(), ["AUTO-OFF", "AUTO-OFF-2", "AUTO-ON-1", "AUTO-ON-2"])
        wait_for("the page to show the last automatic upload",
                 lambda: re.fullmatch(r"Uploaded automatically: \d+ synced, 0 pending\.", self.text("login-state")))
        self.wait_text("pending-count", "0")
        self.screenshot("automatic-upload.png", show="brimtrace-card")
        self.element("autoUpload").click()
        self.press("save")
        wait_for("the setting to be turned off again",
                 lambda: self.saved_settings().get("autoUpload") is False)
        self.driver.execute_script("document.querySelector('details.connection').open = false;")

    def test_12_bridge_refuses_other_links_and_bad_requests(self):
        for url in ("file:///etc/passwd", "javascript:alert(1)", "ftp://127.0.0.1/x", "http:///nohost"):
            outcome = self.driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "window.brimtrace.openUrl(arguments[0]).then(() => done('opened'), (e) => done(String(e)));", url)
            self.assertTrue(outcome.startswith("refusing to open "), f"{url}: {outcome}")
        # The view stays on the program's page.
        self.driver.execute_script(f"location.href = '{self.service.origin}/elsewhere';")
        # The page still answers after the refused navigation, on its own address.
        self.assertEqual(self.invoke("get_status")[0], "ok")
        self.assertEqual(self.driver.current_url, "brimtrace://app/index.html")
        self.assertEqual(self.invoke("no_such_command"), ["error", "unknown command no_such_command"])
        self.assertEqual(self.invoke("install_virtual_printer"), ["error", "missing argument targetPrinter"])
        status = self.invoke("get_status")
        self.assertEqual(status[0], "ok")
        self.assertEqual(status[1]["running"], True)

    # Closing the window.

    def pids(self):
        return program_pids(os.path.realpath(Options.binary), str(self.home / "data"))

    def ask_to_close(self):
        """Asks the window to close as its close button does."""
        self.assertEqual(self.invoke("close_window"), ["ok", None])

    def wait_ended(self):
        wait_for("the program to end", lambda: not self.pids(), timeout=30)
        self.assertTrue(port_refuses(self.listen_port))

    def page_visibility(self):
        return self.driver.execute_script("return document.visibilityState;")

    def captured_values(self):
        status, jobs = self.invoke("recent_jobs")
        self.assertEqual(status, "ok", jobs)
        return [code["value"] for job in jobs for code in job["barcodes"]]

    def test_13_closing_while_capturing_asks_first(self):
        self.assertFalse(self.element("keepCapturing").is_selected())
        self.ask_to_close()
        wait_for("the question", lambda: self.element("close-confirm").is_displayed())
        self.assertEqual(self.driver.switch_to.active_element, self.element("close-keep-open"))
        self.screenshot("close-asks-while-capturing.png")
        # "Keep window open": the window stays, and so does capture.
        self.press("close-keep-open")
        wait_for("the question to go", lambda: not self.element("close-confirm").is_displayed())
        self.assertEqual(self.page_visibility(), "visible")
        send_raw(self.listen_port, b"^XA^BCN^FDSTILLOPEN^FS^XZ")
        wait_for("the job", lambda: "STILLOPEN" in self.captured_values())
        # Asked again, "Stop capture and close" ends the program.
        self.ask_to_close()
        wait_for("the question", lambda: self.element("close-confirm").is_displayed())
        try:
            self.press("close-quit")
        except WebDriverException:
            pass  # the session may end with the program before the click is answered
        self.wait_ended()

    def test_13b_the_window_closes_without_asking_when_capture_is_stopped(self):
        self.press("stop")
        self.wait_pill("Stopped")
        try:
            self.ask_to_close()
        except WebDriverException:
            pass  # the session may end with the window before the answer arrives
        self.wait_ended()

    def test_14_with_keep_capturing_on_the_closed_window_captures_until_quit(self):
        # Launching again reaches the hidden window over the session bus: this test's window runs
        # on a bus of its own.
        close_window(self.driver, self.home)
        wait_for("the first window's program to end", lambda: not self.pids(), timeout=30)
        bus = SessionBus()
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        try:
            self.driver, _ = open_window(self.home, settings={
                "listenAddr": f"127.0.0.1:{self.listen_port}",
                "forwardAddr": f"127.0.0.1:{self.sink.port}",
            })
            self.wait_pill("Capturing · raw-proxy")
            self.press("keepCapturing")
            wait_for("the setting to be saved", lambda: (self.data_dir / "window.json").exists()
                     and json.loads((self.data_dir / "window.json").read_text())
                     == {"keepCapturingWhenClosed": True})
            self.screenshot("keep-capturing-when-closed-on.png")
            # The core's settings file is left as it was.
            self.assertNotIn("keepCapturingWhenClosed", self.saved_settings())

            [pid] = self.pids()
            self.ask_to_close()
            wait_for("the window to hide", lambda: self.page_visibility() == "hidden")
            self.assertFalse(self.element("close-confirm").is_displayed())
            take_screenshot("window-closed-capture-goes-on.png")
            wait_for("the notification", lambda: bus.notifications() == ["BrimTrace Print keeps capturing"])
            label = b"^XA^BCN^FDWHILEHIDDEN^FS^XZ"
            send_raw(self.listen_port, label)
            wait_for("the job captured and forwarded", lambda: label in self.sink.received())
            wait_for("the job listed", lambda: "WHILEHIDDEN" in self.captured_values())

            # Launching again shows the same window, with the job captured while it was hidden.
            again = subprocess.run([Options.binary], stdin=subprocess.DEVNULL, capture_output=True,
                                   text=True, timeout=30)
            self.assertEqual(again.returncode, 0, again.stderr)
            self.assertIn("already open in this session", again.stderr)
            wait_for("the window to show", lambda: self.page_visibility() == "visible")
            self.assertEqual(self.pids(), [pid])
            wait_for("the job's card", lambda: any("WHILEHIDDEN" in card["text"] for card in self.job_cards()))
            self.screenshot("window-shown-again.png")

            # Closed again it hides again, and tells the desktop only once a run.
            self.ask_to_close()
            wait_for("the window to hide", lambda: self.page_visibility() == "hidden")
            send_raw(self.listen_port, b"^XA^BCN^FDHIDDENAGAIN^FS^XZ")
            wait_for("the second job", lambda: "HIDDENAGAIN" in self.captured_values())
            self.assertEqual(bus.notifications(), ["BrimTrace Print keeps capturing"])

            # "Quit" stops capture and ends the program, hidden window or not.
            try:
                self.invoke("quit")
            except WebDriverException:
                pass  # the session may end with the program before the answer arrives
            self.wait_ended()
        finally:
            del os.environ["DBUS_SESSION_BUS_ADDRESS"]
            close_window(self.driver, self.home)
            bus.stop()

    def test_14b_quit_from_the_page_ends_the_program(self):
        self.screenshot("quit-beside-the-capture-buttons.png")
        try:
            self.press("quit")
        except WebDriverException:
            pass  # the session may end with the program before the click is answered
        self.wait_ended()

    def test_99_restart_runs_the_program_again_with_its_arguments(self):
        binary = os.path.realpath(Options.binary)
        [pid] = program_pids(binary, str(self.home / "data"))
        arguments = Path(f"/proc/{pid}/cmdline").read_bytes()
        self.assertIn(b"--automation\0", arguments)
        try:
            self.driver.execute_script("window.brimtrace.restart();")
        except WebDriverException:
            pass  # the automation session ends with the process image it was attached to
        # The old page's capture stops, the new page starts it again: only a new start-up in the
        # same process (same id, same arguments) can do that, after the data directory came free.
        wait_for("capture to stop", lambda: port_refuses(self.listen_port))
        wait_for("the restarted window to capture again", lambda: not port_refuses(self.listen_port), timeout=30)
        self.assertEqual(program_pids(binary, str(self.home / "data")), [pid])
        self.assertEqual(Path(f"/proc/{pid}/cmdline").read_bytes(), arguments)


if __name__ == "__main__":
    run_tests()
