#!/usr/bin/python3
"""One window per desktop session: a second launch raises the running window and ends.

Runs under Xvfb inside its own session bus (dbus-run-session), as a desktop session has one.
Usage: single_instance_test.py --binary PATH --version VERSION --artifacts DIR
"""

import os
import re
import signal
import subprocess
import tempfile
import unittest
from pathlib import Path

from e2e_support import APP_ID, Options, program_pids, run_tests, take_screenshot, wait_for, write_settings


def window_count():
    """The program's main windows on the X screen: titled, and at least the minimum size (GDK's
    small client-leader window carries the title too)."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, check=True)
    count = 0
    for line in tree.stdout.splitlines():
        size = re.search(r"\)\s+(\d+)x(\d+)\+", line)
        if '"BrimTrace Print"' in line and size and int(size.group(1)) >= 720:
            count += 1
    return count


class SingleInstanceTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "run me under dbus-run-session")
        self.home = tempfile.TemporaryDirectory(prefix="brimtrace-single-")
        # A free port, so that capture at start never meets another test's listener.
        write_settings(self.home.name)
        self.env = dict(os.environ, XDG_DATA_HOME=self.home.name)
        self.first = None

    def tearDown(self):
        if self.first and self.first.poll() is None:
            self.first.send_signal(signal.SIGTERM)
            try:
                self.first.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.first.kill()
                self.first.wait()
        self.home.cleanup()

    def test_a_second_launch_raises_the_running_window_and_exits_0(self):
        self.first = subprocess.Popen([Options.binary], env=self.env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for("the first window", lambda: window_count() == 1, timeout=30)
        binary = os.path.realpath(Options.binary)
        [first_pid] = program_pids(binary, self.home.name)

        second = subprocess.run([Options.binary], env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        # It neither opened a window nor met the data-directory lock: the running one answered.
        self.assertNotIn("already running with the data directory", second.stderr)
        self.assertIn("already open in this session", second.stderr)
        self.assertEqual(window_count(), 1)
        self.assertEqual(program_pids(binary, self.home.name), [first_pid])
        self.assertIsNone(self.first.poll())
        take_screenshot("single-instance-after-second-launch.png")

        # The running program says it raised its window, and still runs.
        self.first.send_signal(signal.SIGTERM)
        _, errors = self.first.communicate(timeout=20)
        self.assertEqual(self.first.returncode, 0)
        self.assertIn("started again: raised the open window", errors.decode())

    def test_the_headless_host_still_refuses_a_data_folder_in_use(self):
        # A window holds the data folder; the headless host, which has no window to raise, is
        # turned away by the lock as before.
        self.first = subprocess.Popen([Options.binary], env=self.env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the first window", lambda: window_count() == 1, timeout=30)
        headless = subprocess.run([Options.binary, "--headless"], env=self.env, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=30)
        self.assertEqual(headless.returncode, 1)
        self.assertEqual(
            headless.stderr.splitlines()[0],
            f"brimtrace-print: BrimTrace Print is already running with the data directory "
            f"{Path(self.home.name) / APP_ID}")


if __name__ == "__main__":
    run_tests()
