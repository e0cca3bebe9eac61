#!/usr/bin/python3
"""How soon the window shows its page, and what its web processes weigh, against a bare
WebKitGTK window in the same run.

Run under Xvfb (software rendering, as on virtual machines and remote desktops):

    xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 bench/window_paint/window_paint.py \
        --binary build/src/main/brimtrace-print [--runs 5]

Each run starts one window at the top-left corner of the empty screen and reads one pixel of the
screen until the page's mark (the green-to-blue square at the top left) is there: that is when a
user sees the page. Then it sums the proportional set size (PSS) of the window's WebKit helper
processes. Kinds of window, each started fresh every run:

  bare         a WebKitGTK window of its own showing a static page with the same square
  page         the same bare window showing this program's page (index.html and style.css,
               without its script)
  page-plain   as `page`, without the style sheet: only the square keeps its style
  program      brimtrace-print itself, on a fresh data folder, with no request leaving the machine

The figures are medians. Nothing here asserts a time; compare the ratios.
"""

import argparse
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

HERE = Path(__file__).resolve().parent
WEB = HERE.parent.parent / "web"
APP_ID = "com.quarrytide.brimtrace-print"
PROBE = (47, 47)  # inside the mark: 28 px of margin, a 38 px square
MARK_CSS = ("position:absolute;left:28px;top:28px;width:38px;height:38px;border-radius:11px;"
            "background:linear-gradient(135deg,#22c55e,#0ea5e9)")

# A bare WebKitGTK window of 980 x 760 at the top left, showing one file.
VIEWER = r"""
import sys, gi
gi.require_version("Gtk", "3.0"); gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2
window = Gtk.Window(title="bare")
window.set_default_size(980, 760)
window.move(0, 0)
view = WebKit2.WebView()
view.get_settings().set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
window.add(view)
window.connect("destroy", Gtk.main_quit)
view.load_uri(sys.argv[1])
window.show_all()
Gtk.main()
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mark_shown():
    root = Gdk.get_default_root_window()
    pixbuf = Gdk.pixbuf_get_from_window(root, PROBE[0], PROBE[1], 1, 1)
    if pixbuf is None:
        return False
    r, g, b = pixbuf.get_pixels()[:3]
    return g > 120 and r < 110 and b > 60


def descendants(pid):
    children = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            children += [int(c) for c in (task / "children").read_text().split()]
        except OSError:
            pass
    found = []
    for child in children:
        found.append(child)
        found += descendants(child)
    return found


def pss_kib(pid):
    try:
        text = Path(f"/proc/{pid}/smaps_rollup").read_text()
    except OSError:
        return 0
    match = re.search(r"^Pss:\s+(\d+) kB", text, re.M)
    return int(match.group(1)) if match else 0


def webkit_pss_mib(pid):
    total = 0
    for child in descendants(pid):
        try:
            name = Path(f"/proc/{child}/comm").read_text().strip()
        except OSError:
            continue
        if name.startswith("WebKit"):
            total += pss_kib(child)
    return total / 1024


def measure(command, env):
    """Seconds until the mark shows, and the WebKit processes' PSS in MiB a moment later."""
    while mark_shown():  # the screen must be empty before the clock starts
        time.sleep(0.05)
    start = time.monotonic()
    process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not mark_shown():
            if process.poll() is not None:
                raise RuntimeError(f"{command[0]} ended with {process.returncode} before showing its page")
            if time.monotonic() - start > 30:
                raise RuntimeError(f"{command[0]} showed no page within 30 s")
            time.sleep(0.005)
        shown = time.monotonic() - start
        time.sleep(1.0)  # let the page settle before weighing it
        return shown, webkit_pss_mib(process.pid)
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        time.sleep(0.3)


def prepare(folder, binary, web):
    """The pages of the bare window, and the program's command and environment."""
    bare = folder / "bare.html"
    bare.write_text(f'<!doctype html><html><body style="margin:0;background:#070b13">'
                    f'<div style="{MARK_CSS}"></div></body></html>')
    html = (web / "index.html").read_text()
    html = re.sub(r'<script src="app.js"></script>', "", html)
    page = folder / "page.html"
    page.write_text(html)
    (folder / "style.css").write_text((web / "style.css").read_text())
    plain = folder / "plain.html"
    plain.write_text(re.sub(r'<link rel="stylesheet"[^>]*>', "", html)
                     .replace('<div class="mark" aria-hidden="true">', f'<div style="{MARK_CSS}">'))

    home = folder / "home"
    data = home / "data" / APP_ID
    data.mkdir(parents=True)
    (data / "config.json").write_text(json.dumps({
        "mode": "raw-proxy", "listenAddr": f"127.0.0.1:{free_port()}", "forwardAddr": "",
        "forwardPrinter": "", "spoolDir": str(home / "spool"),
        "apiBaseUrl": "http://127.0.0.1:1", "issuer": "http://127.0.0.1:1/realms/dev",
        "clientId": "brimtrace-print", "stationId": "",
        "installationId": "5f0c3c55-8a36-4f0e-9a43-8d2b7c1d9e01", "deviceId": None,
    }))
    # Update checks go to a closed local port: nothing leaves the machine.
    updates = folder / "updates.json"
    updates.write_text(json.dumps({"endpoint": f"http://127.0.0.1:{free_port()}/latest.json",
                                   "releaseFeed": f"http://127.0.0.1:{free_port()}/release.json"}))
    env = dict(os.environ, XDG_DATA_HOME=str(home / "data"), XDG_CONFIG_HOME=str(home / "config"))
    viewer = [sys.executable, "-c", VIEWER]
    return {
        "bare": (viewer + [bare.as_uri()], dict(os.environ)),
        "page": (viewer + [page.as_uri()], dict(os.environ)),
        "page-plain": (viewer + [plain.as_uri()], dict(os.environ)),
        "program": ([binary, "--automation", "--update-settings", str(updates)], env),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--kinds", default="bare,page,page-plain,program")
    # Another copy of the page's files for `page` and `page-plain`, to try a change of style.
    parser.add_argument("--web", default=str(WEB))
    options = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="window-paint-") as folder:
        kinds = prepare(Path(folder), os.path.realpath(options.binary), Path(options.web))
        wanted = options.kinds.split(",")
        results = {kind: [] for kind in wanted}
        for _ in range(options.runs):  # interleaved, so that a busy moment hits every kind
            for kind in wanted:
                results[kind].append(measure(*kinds[kind]))

    bare_time = statistics.median(t for t, _ in results["bare"]) if "bare" in results else None
    bare_mem = statistics.median(m for _, m in results["bare"]) if "bare" in results else None
    print(f"{'window':<12} {'visible s':>10} {'x bare':>7} {'WebKit PSS MiB':>15} {'x bare':>7}")
    for kind in wanted:
        shown = statistics.median(t for t, _ in results[kind])
        memory = statistics.median(m for _, m in results[kind])
        ratio = f"{shown / bare_time:.2f}" if bare_time else "-"
        mem_ratio = f"{memory / bare_mem:.2f}" if bare_mem else "-"
        print(f"{kind:<12} {shown:>10.2f} {ratio:>7} {memory:>15.1f} {mem_ratio:>7}")


if __name__ == "__main__":
    main()
