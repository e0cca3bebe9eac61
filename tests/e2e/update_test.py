#!/usr/bin/python3
"""The update box of the real window, driven through WebKit's own WebDriver under Xvfb.

The program takes its update manifest, release feed, update key and Debian package lists from a
settings file (--update-settings, accepted only with --automation): a local server on 127.0.0.1
stands in for the maker's host, and updates are signed with a key pair made here.

Usage: update_test.py --binary PATH --version VERSION --artifacts DIR [unittest options]
"""

import base64
import ctypes
import json
import os
import re
import shutil
import signal
import tempfile
import threading
import time
import unittest
from pathlib import Path

from e2e_support import (Options, PageHelpers, QuietHandler, close_window, free_port,
                         install_url_recorder, open_window, port_refuses, program_pids, run_tests,
                         serve_http, wait_for)

from selenium.common.exceptions import WebDriverException

INSTALLER_URL = "https://downloads.example.test/brimtrace-print_0.2.0_amd64.deb"
DEB_FEED = {"version": "0.2.0", "downloads": {"linux-x86_64-deb": {"url": INSTALLER_URL}}}


class UpdateSigner:
    """An Ed25519 key pair made with libsodium, the library the program verifies with."""

    def __init__(self):
        self.sodium = ctypes.CDLL("libsodium.so.23")
        assert self.sodium.sodium_init() >= 0
        public, self.secret = ctypes.create_string_buffer(32), ctypes.create_string_buffer(64)
        assert self.sodium.crypto_sign_keypair(public, self.secret) == 0
        self.public_key = base64.b64encode(public.raw).decode()

    def sign(self, data):
        signature = ctypes.create_string_buffer(64)
        assert self.sodium.crypto_sign_detached(signature, None, data, ctypes.c_ulonglong(len(data)),
                                                self.secret) == 0
        return base64.b64encode(signature.raw).decode()


class UpdateHost:
    """Stands in for the maker's host: answers each path as the test sets it, records requests."""

    def __init__(self):
        self.answers = {}  # path -> (status, body bytes, parts)
        self.held = set()  # paths whose answer stops after its first part until `release` is set
        self.release = threading.Event()
        self.requests = []  # (path, headers)
        self.lock = threading.Lock()
        host = self

        class Handler(QuietHandler):
            def do_GET(self):
                with host.lock:
                    host.requests.append((self.path, dict(self.headers)))
                    status, body, parts = host.answers.get(self.path, (404, b"", 1))
                    held = self.path in host.held
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                # In `parts` equal pieces with pauses between, so that each arrives on its own.
                size = len(body) // parts
                for i in range(parts):
                    if i:
                        if held:
                            host.release.wait(120)
                            return
                        time.sleep(0.1)
                    self.wfile.write(body[i * size:] if i == parts - 1 else body[i * size:(i + 1) * size])
                    self.wfile.flush()

        self.server, self.origin = serve_http(Handler)

    def answer(self, path, status=200, body=b"", parts=1):
        if not isinstance(body, bytes):
            body = json.dumps(body).encode()
        with self.lock:
            self.answers[path] = (status, body, parts)

    def paths(self):
        with self.lock:
            return [path for path, _ in self.requests]

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class UpdateWindow(PageHelpers):
    """Starts `program` in a window of its own, with a fresh data directory and the update host.

    `program` is the program under test unless a class names a copy; `package_list` makes dpkg's
    lists name the program as part of the brimtrace-print package."""

    program = None
    package_list = False

    @classmethod
    def setUpClass(cls):
        cls.program = cls.program or Options.binary
        cls.home = Path(tempfile.mkdtemp(prefix="brimtrace-update-"))
        cls.host = UpdateHost()
        cls.signer = UpdateSigner()
        cls.opened_urls = install_url_recorder(cls.home)
        cls.listen_port = free_port()
        cls.prepare()

        dpkg_info = cls.home / "dpkg-info"
        dpkg_info.mkdir()
        if cls.package_list:
            (dpkg_info / "brimtrace-print.list").write_text(f"/usr\n/usr/bin\n{os.path.realpath(cls.program)}\n")
        cls.driver, _ = open_window(
            cls.home, settings={"listenAddr": f"127.0.0.1:{cls.listen_port}"}, program=cls.program,
            update_settings={"endpoint": f"{cls.host.origin}/latest.json",
                             "releaseFeed": f"{cls.host.origin}/release.json",
                             "publicKey": cls.signer.public_key, "dpkgInfoDir": str(dpkg_info)})

    @classmethod
    def prepare(cls):
        """Sets the host's first answers before the window starts."""

    @classmethod
    def tearDownClass(cls):
        try:
            close_window(cls.driver, cls.home, program=cls.program)
        finally:
            cls.host.stop()
            shutil.rmtree(cls.home, ignore_errors=True)

    def install_button(self):
        """The install button's text, or None while it is hidden."""
        button = self.element("install-update")
        return button.text if button.is_displayed() else None

    def check_manually(self):
        self.press("check-update")
        wait_for("the check to end", lambda: self.element("check-update").is_enabled())


class DebianPackageTest(UpdateWindow, unittest.TestCase):
    """A Debian package: the release feed is its only source, and an offer opens the installer."""

    package_list = True

    @classmethod
    def prepare(cls):
        cls.host.answer("/release.json", body=DEB_FEED)

    def test_1_the_quiet_check_offers_the_installer_from_the_feed(self):
        self.wait_text("version-label", f"Version {Options.version} · deb")
        self.assertEqual(self.text("update-state"), "Checking for updates shortly after startup.")
        self.wait_text("update-state", "Version 0.2.0 is available.", timeout=15)
        self.assertEqual(self.install_button(), "Open installer")
        # A Debian package never asks the updater, and the feed is read past every cache.
        self.assertEqual(self.host.paths(), ["/release.json"])
        self.assertEqual(self.host.requests[0][1].get("Cache-Control"), "no-cache")

        self.press("install-update")
        self.wait_text("update-state", "Opening the current BrimTrace Print installer…")
        wait_for("the installer to open in the browser",
                 lambda: self.opened_urls.exists() and self.opened_urls.read_text().split() == [INSTALLER_URL])
        self.assertFalse(self.element("update-progress").is_displayed())
        self.screenshot("update-feed-offer.png", show="update-state")

    def test_2_a_failing_feed_shows_why_and_keeps_the_button(self):
        self.host.answer("/release.json", status=500)
        self.check_manually()
        self.assertEqual(self.text("update-state"), "Update check failed: release feed returned HTTP 500")
        self.assertEqual(self.install_button(), "Open installer")
        # The offer was forgotten: pressing the button now opens nothing.
        self.press("install-update")
        self.assertEqual(self.text("update-state"), "Update check failed: release feed returned HTTP 500")
        self.assertEqual(self.opened_urls.read_text().split(), [INSTALLER_URL])
        self.assertEqual(self.host.paths(), ["/release.json", "/release.json"])


class StandaloneProgramTest(UpdateWindow, unittest.TestCase):
    """A program run from its own copy: the updater comes first, and an install replaces the copy.

    The steps build on each other and run in name order; the last one restarts the program."""

    @classmethod
    def setUpClass(cls):
        cls.copy_dir = Path(tempfile.mkdtemp(prefix="brimtrace-standalone-"))
        cls.program = str(cls.copy_dir / "brimtrace-print")
        shutil.copy2(Options.binary, cls.program)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.copy_dir, ignore_errors=True)

    @classmethod
    def prepare(cls):
        cls.host.answer("/latest.json", status=204)
        cls.host.answer("/release.json", status=500)

    def offer(self, content, signature, parts=1):
        """Makes the manifest offer version 0.2.0 as `content`, and checks."""
        self.host.answer("/brimtrace-print-0.2.0", body=content, parts=parts)
        self.host.answer("/latest.json", body={
            "version": "0.2.0", "notes": "Test release", "pub_date": "2026-12-14T12:00:00Z",
            "platforms": {"linux-x86_64": {"url": f"{self.host.origin}/brimtrace-print-0.2.0",
                                           "signature": signature}}})
        self.check_manually()
        self.assertEqual(self.text("update-state"), "Version 0.2.0 is available.")
        self.assertEqual(self.install_button(), "Download & restart")

    def test_1_a_failing_feed_makes_the_quiet_check_unavailable(self):
        self.wait_text("version-label", f"Version {Options.version}")
        self.wait_text("update-state", "Automatic update check unavailable. You can retry manually.", timeout=15)
        self.assertEqual(self.host.paths(), ["/latest.json", "/release.json"])
        self.assertIsNone(self.install_button())

    def test_2_a_feed_for_debian_only_leaves_this_program_up_to_date(self):
        self.host.answer("/release.json", body=DEB_FEED)
        self.check_manually()
        self.assertEqual(self.text("update-state"), f"BrimTrace Print {Options.version} is up to date.")
        self.assertIsNone(self.install_button())

    def test_2b_a_feed_that_is_not_json_fails_the_check(self):
        self.host.answer("/release.json", body=b"\xff\xfe{not json")
        self.check_manually()
        self.assertEqual(self.text("update-state"), "Update check failed: release feed is not JSON")

    def test_3_an_install_while_capturing_asks_to_stop_capture(self):
        # No printer is chosen here, and the pill says so.
        self.wait_pill("Capturing, not forwarding: choose a printer")
        self.offer(b"never downloaded", self.signer.sign(b"never downloaded"))
        self.press("install-update")
        self.wait_text("update-state", "Stop capture before installing an update.")
        self.assertNotIn("/brimtrace-print-0.2.0", self.host.paths())
        self.assertFalse(self.element("update-progress").is_displayed())
        self.screenshot("update-stop-capture.png", show="update-state")

    def test_4_a_download_with_a_wrong_signature_is_not_installed(self):
        self.press("stop")
        self.wait_pill("Stopped")
        before = Path(self.program).read_bytes()
        content = bytes(2000)
        self.offer(content, self.signer.sign(b"other bytes"), parts=4)
        # Every width the bar takes, in order: each change records the style it replaced.
        self.driver.execute_script(
            "const bar = document.querySelector('#update-progress .bar');"
            "window.barStyles = [];"
            "window.barObserver = new MutationObserver((records) => records.forEach("
            "  (record) => window.barStyles.push(record.oldValue ?? '')));"
            "window.barObserver.observe(bar, {attributeFilter: ['style'], attributeOldValue: true});")
        self.press("install-update")
        self.wait_text("update-state", "Update failed: update signature does not match the updater public key")
        self.assertFalse(self.element("update-progress").is_displayed())
        self.assertTrue(self.element("install-update").is_enabled())
        self.assertEqual(Path(self.program).read_bytes(), before)
        self.assertEqual(self.host.paths().count("/brimtrace-print-0.2.0"), 1)
        styles = self.driver.execute_script(
            "return [...window.barStyles.slice(1), document.querySelector('#update-progress .bar').style.cssText];")
        widths = [float(re.fullmatch(r"width: ([0-9.]+)%;", style).group(1)) for style in styles]
        # 8% at the start, 10% once the total is known, each quarter, held at 92% until finished.
        self.assertEqual(widths, [8, 10, 25, 50, 75, 92, 100])

    def test_9_a_signed_update_replaces_the_program_and_restarts_it(self):
        # The update is this very program, so the restarted process shows its page again.
        content = Path(Options.binary).read_bytes()
        old_inode = os.stat(self.program).st_ino
        [pid] = program_pids(os.path.realpath(self.program), str(self.home / "data"))
        self.offer(content, self.signer.sign(content))
        try:
            self.press("install-update")
        except WebDriverException:
            pass  # the session may end with the process image it was attached to
        wait_for("the program file to be replaced", lambda: os.stat(self.program).st_ino != old_inode, timeout=60)
        self.assertEqual(Path(self.program).read_bytes(), content)
        self.assertTrue(os.access(self.program, os.X_OK))
        # Capture was stopped; only the restarted page starts it again, in the same process.
        wait_for("the restarted window to capture", lambda: not port_refuses(self.listen_port), timeout=30)
        self.assertEqual(program_pids(os.path.realpath(self.program), str(self.home / "data")), [pid])
        self.assertEqual(sorted(os.listdir(self.copy_dir)), ["brimtrace-print"])


class ClosingDuringDownloadTest(UpdateWindow, unittest.TestCase):
    """Closing the program while an update download waits for the server."""

    @classmethod
    def prepare(cls):
        content = bytes(4000)
        cls.host.answer("/brimtrace-print-0.2.0", body=content, parts=2)
        cls.host.held.add("/brimtrace-print-0.2.0")
        cls.host.answer("/latest.json", body={
            "version": "0.2.0", "url": f"{cls.host.origin}/brimtrace-print-0.2.0",
            "signature": cls.signer.sign(content)})

    def test_the_program_ends_without_waiting_for_the_download(self):
        self.wait_text("update-state", "Version 0.2.0 is available.", timeout=15)
        self.press("stop")
        self.wait_pill("Stopped")
        self.press("install-update")
        wait_for("half the download", lambda: self.element("update-progress").is_displayed()
                 and self.driver.execute_script(
                     "return document.querySelector('#update-progress .bar').style.width;") == "50%")
        [pid] = program_pids(os.path.realpath(self.program), str(self.home / "data"))
        os.kill(pid, signal.SIGTERM)
        wait_for("the program to end", lambda: not Path(f"/proc/{pid}").exists()
                 or Path(f"/proc/{pid}/stat").read_text().split()[2] == "Z", timeout=15)
        self.assertFalse(self.host.release.is_set())


if __name__ == "__main__":
    run_tests()
