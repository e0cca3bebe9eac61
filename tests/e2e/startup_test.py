#!/usr/bin/python3
"""How the program starts: window or headless host by display, and a start-up that fails.

Runs under Xvfb (DISPLAY set).
Usage: startup_test.py --binary PATH --version VERSION --artifacts DIR
"""

import json
import os
import select
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from e2e_support import APP_ID, Options, run_tests, take_screenshot, write_settings



def read_line(stream, timeout=20.0):
    ready, _, _ = select.select([stream], [], [], timeout)
    assert ready, "no output in time"
    return stream.readline().decode()


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory(prefix="brimtrace-start-")
        # A free port, so that capture at start never meets another test's listener.
        write_settings(self.home.name, installationId="5f0c3c55-8a36-4f0e-9a43-8d2b7c1d9e01")
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            for stream in (process.stdin, process.stdout, process.stderr):
                if stream:
                    stream.close()
        self.home.cleanup()

    def start(self, *args, display=True):
        env = dict(os.environ, XDG_DATA_HOME=self.home.name)
        if not display:
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
        process = subprocess.Popen([Options.binary, *args], env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.processes.append(process)
        return process

    def test_without_a_display_the_headless_host_serves_and_says_so(self):
        host = self.start(display=False)
        self.assertEqual(
            read_line(host.stderr),
            "brimtrace-print: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); starting the headless host\n")
        host.stdin.write(b'{"id": 1, "cmd": "get_config"}\n')
        host.stdin.flush()
        reply = json.loads(read_line(host.stdout))
        self.assertEqual(reply["id"], 1)
        self.assertEqual(reply["ok"]["installationId"], "5f0c3c55-8a36-4f0e-9a43-8d2b7c1d9e01")

    def test_a_display_that_cannot_be_opened_ends_with_the_shell_message(self):
        env = dict(os.environ, XDG_DATA_HOME=self.home.name, DISPLAY=":31999")
        env.pop("WAYLAND_DISPLAY", None)
        result = subprocess.run([Options.binary], env=env, capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"brimtrace-print: error while running BrimTrace Print\n", result.stderr)

    def test_test_update_settings_come_only_with_automation_and_only_known_keys(self):
        settings = Path(self.home.name) / "update-settings.json"
        settings.write_text(json.dumps({"endpoint": "http://127.0.0.1:9/latest.json", "verifySignatures": False}))
        cases = [
            # arguments, exit status, standard error
            (["--update-settings", str(settings)], 2,
             "brimtrace-print: --update-settings is accepted only with --automation\n"),
            (["--automation", "--update-settings", str(settings)], 1,
             f"brimtrace-print: read update settings {settings}: unknown setting verifySignatures\n"),
        ]
        for arguments, status, message in cases:
            result = subprocess.run([Options.binary, *arguments], capture_output=True, timeout=30,
                                    env=dict(os.environ, XDG_DATA_HOME=self.home.name))
            self.assertEqual((result.returncode, result.stderr.decode()), (status, message), arguments)
        # Nothing started: the data directory was never taken.
        self.assertFalse((Path(self.home.name) / APP_ID / "pending.json").exists())

    def test_a_failed_start_up_shows_its_message_and_starts_nothing(self):
        # Another instance holds the data directory, so this start-up fails.
        first = self.start("--headless")
        first.stdin.write(b'{"id": 1, "cmd": "get_status"}\n')
        first.stdin.flush()
        read_line(first.stdout)

        window = self.start()
        line = read_line(window.stderr)
        self.assertEqual(
            line, f"brimtrace-print: BrimTrace Print is already running with the data directory "
                  f"{Path(self.home.name) / APP_ID}\n")
        # The message waits in a dialog for the user; the process has nothing else to do.
        time.sleep(1.0)
        self.assertIsNone(window.poll(), "the process ended before the user saw the dialog")
        take_screenshot("startup-failure.png")


if __name__ == "__main__":
    run_tests()
