"""What the end-to-end scripts share: their options, free ports, screenshots, the window and the
helpers that work its page."""

import argparse
import http.server
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.common.by import By

APP_ID = "com.quarrytide.brimtrace-print"
DRIVER = "/usr/bin/WebKitWebDriver"


class Options:
    binary = None     # the brimtrace-print program under test
    version = None    # its version, the project's
    artifacts = None  # where screenshots go


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_refuses(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """A request handler that keeps the test output free of access logs."""

    def log_message(self, *args):
        pass


def serve_http(handler):
    """Serves `handler` on 127.0.0.1 at a free port from a background thread.

    Returns the server (stop it with shutdown() and server_close()) and its origin URL."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}"


def take_screenshot(name):
    """Saves the whole X screen as PNG under the artifacts folder."""
    target = Path(Options.artifacts) / name
    target.parent.mkdir(parents=True, exist_ok=True)
    xwd = subprocess.Popen(["xwd", "-root", "-silent"], stdout=subprocess.PIPE)
    subprocess.run(["convert", "xwd:-", str(target)], stdin=xwd.stdout, check=True)
    xwd.stdout.close()
    assert xwd.wait() == 0
    print(f"screenshot: {target}", file=sys.stderr)


def wait_for(what, predicate, timeout=20.0):
    """Polls until `predicate` returns something true and returns it."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = predicate()
            if last:
                return last
        except Exception as error:  # the page may be between renders
            last = error
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")



def install_url_recorder(home):
    """Makes a recording script the desktop's handler for http and https links."""
    opened = home / "opened-urls"
    script = home / "record-url"
    script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    script.chmod(0o755)
    apps = home / "data" / "applications"
    apps.mkdir(parents=True)
    (apps / "e2e-browser.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=E2E browser\n"
        f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"
    )
    config = home / "config"
    config.mkdir()
    (config / "mimeapps.list").write_text(
        "[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n"
        "x-scheme-handler/https=e2e-browser.desktop\n"
    )
    return opened



def program_pids(binary, data_home):
    """The running copies of `binary` whose XDG_DATA_HOME is `data_home`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if os.readlink(entry / "exe") != binary:
                continue
            if f"XDG_DATA_HOME={data_home}".encode() in (entry / "environ").read_bytes().split(b"\0"):
                found.append(int(entry.name))
        except OSError:
            continue
    return found


class SessionBus:
    """A D-Bus session bus of this test's own, as a desktop session has one, with a monitor that
    records the desktop notifications sent on it. Programs started while it is `environ`'s bus
    find each other on it. Stop it with stop()."""

    def __init__(self):
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.daemon.stdout.readline().strip()
        assert self.address, "dbus-daemon gave no address"
        self.monitor = subprocess.Popen(
            ["dbus-monitor", "--address", self.address,
             "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._record, daemon=True).start()
        # The monitor's first message is its own name: from then on it records.
        wait_for("the bus monitor", lambda: any("NameAcquired" in line for line in self.lines))

    def _record(self):
        for line in self.monitor.stdout:
            with self.lock:
                self.lines.append(line)

    def notifications(self):
        """The summaries of the notifications sent so far (each Notify call's fourth argument)."""
        with self.lock:
            text = "".join(self.lines)
        summaries = []
        for call in text.split("member=Notify")[1:]:
            strings = [line.strip()[len('string "'):-1] for line in call.splitlines()
                       if line.strip().startswith('string "')]
            if len(strings) >= 3:
                summaries.append(strings[2])  # app name, icon, summary, body
        return summaries

    def stop(self):
        for process in (self.monitor, self.daemon):
            process.terminate()
            process.wait(timeout=10)
            process.stdout.close()


def write_update_settings(path, **settings):
    """Writes the updater settings the program takes with --update-settings; returns the path."""
    path.write_text(json.dumps(settings))
    return path


def write_settings(data_home, **overrides):
    """Writes the program's settings file under `data_home` (its XDG_DATA_HOME): a RAW proxy on a
    free port, with no service or identity server reachable unless `overrides` name one. Returns
    the data directory."""
    data_home = Path(data_home)
    settings = {
        "mode": "raw-proxy", "listenAddr": f"127.0.0.1:{free_port()}", "forwardAddr": "",
        "forwardPrinter": "", "spoolDir": str(data_home / "spool"),
        "apiBaseUrl": "https://api.invalid", "issuer": "https://id.invalid/realms/dev",
        "clientId": "brimtrace-print", "stationId": "",
        "installationId": "0b6d8c52-3f0e-4b8e-9c67-6f1f6a0e2d11", "deviceId": None,
    }
    settings.update(overrides)
    data_dir = data_home / APP_ID
    data_dir.mkdir(parents=True, exist_ok=True)
    (data_dir / "config.json").write_text(json.dumps(settings, indent=2))
    return data_dir


def open_window(home, settings=None, update_settings=None, program=None):
    """Starts the program's window on a data folder of its own under `home`, under WebKit's
    WebDriver: the settings written first (see write_settings), update checks going to
    `update_settings` (by default to a closed local port, so nothing leaves the machine), and an
    English user, since the page formats numbers and times in the web view's locale.

    Returns the driver and the data directory."""
    home = Path(home)
    data_dir = write_settings(home / "data", **(settings or {}))
    if update_settings is None:
        update_settings = {"endpoint": f"http://127.0.0.1:{free_port()}/latest.json",
                           "releaseFeed": f"http://127.0.0.1:{free_port()}/release.json"}
    settings_file = write_update_settings(home / "update-settings.json", **update_settings)
    # WebKitWebDriver starts the program with this environment.
    os.environ["XDG_DATA_HOME"] = str(home / "data")
    os.environ["XDG_CONFIG_HOME"] = str(home / "config")
    os.environ["LANG"] = "en_US.UTF-8"
    driver = start_window(program or Options.binary, "--update-settings", str(settings_file))
    return driver, data_dir


def close_window(driver, home, program=None):
    """Ends the session and every copy of the program still running on `home`'s data folder."""
    try:
        driver.quit()
    except Exception:
        pass  # a session whose program restarted is gone already
    finally:
        for pid in program_pids(os.path.realpath(program or Options.binary), str(Path(home) / "data")):
            os.kill(pid, signal.SIGTERM)


def start_window(binary, *arguments):
    """Starts `binary` with --automation and `arguments` under WebKit's WebDriver."""
    options = webdriver.WebKitGTKOptions()
    options.binary_location = binary
    options.add_argument("--automation")
    for argument in arguments:
        options.add_argument(argument)
    options.set_capability("browserName", "brimtrace-print")
    return webdriver.WebKitGTK(executable_path=DRIVER, options=options)


class PageHelpers:
    """Works the page of `self.driver` as a user does."""

    def element(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def text(self, element_id):
        return self.element(element_id).text

    def pill(self):
        return self.driver.find_element(By.CSS_SELECTOR, "#status-pill .pill-text").text

    def wait_text(self, element_id, expected, timeout=20.0):
        wait_for(f"#{element_id} to read {expected!r}", lambda: self.text(element_id) == expected, timeout)

    def wait_pill(self, expected, timeout=20.0):
        wait_for(f"the status pill to read {expected!r}", lambda: self.pill() == expected, timeout)

    def screenshot(self, name, show=None):
        """Saves what the screen shows, after the page has painted (with `show` scrolled into view)."""
        if show:
            self.driver.execute_script("document.getElementById(arguments[0]).scrollIntoView();", show)
        self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        time.sleep(0.5)  # the X server gets the frame a moment after the page drew it
        take_screenshot(name)

    def invoke(self, command, args=None):
        """Calls a command through the page's bridge: ("ok", result) or ("error", text)."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.brimtrace.invoke(arguments[0], arguments[1])"
            ".then((r) => done(['ok', r]), (e) => done(['error', String(e)]));",
            command, args or {},
        )

    def press(self, element_id):
        self.element(element_id).click()


def run_tests():
    """Reads --binary, --version and --artifacts, then runs the calling script's tests."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--artifacts", required=True)
    known, rest = parser.parse_known_args()
    Options.binary, Options.version, Options.artifacts = known.binary, known.version, known.artifacts
    unittest.main(module="__main__", argv=[sys.argv[0], "-v", *rest])
