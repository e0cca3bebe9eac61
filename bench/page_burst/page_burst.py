#!/usr/bin/python3
"""How the window's page keeps up with captured jobs: one at a time, and in a burst.

Starts the real program under WebKit's WebDriver with a fresh data directory and a TCP sink as
the printer, lists 200 jobs, then measures:

  single  a new card with 200 listed: from sending the job to the first frame that shows it on
          top (and from the page receiving the event to that frame);
  burst   250 RAW jobs sent within 0.1 s: how long the page takes to answer a WebDriver script
          (round trips sent one after the other throughout the burst), the longest pause between
          two animation frames, and when the page received the last event and showed its card.

The goal: the page answers within 100 ms throughout the burst and shows the last card within 1 s
of the burst's start. Times are wall-clock milliseconds; the page's are read from its own clock.
Each job is told apart by its label, the sender's address. With --no-barcodes the labels carry
no barcode, so the core writes no scan queue and what is left is mostly the work of the page and the bridge.

Run under Xvfb, from the source tree:
  xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 bench/page_burst/page_burst.py \\
      --binary build/src/main/brimtrace-print [--rounds 3] [--no-barcodes] [--json results.json]
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))

from e2e_support import (APP_ID, free_port, program_pids, start_window, wait_for,  # noqa: E402
                         write_update_settings)

LISTED = 200

# Records, in the page, when each capture-job event was handled and every animation frame with the
# label of the top card. A listener added now runs after the page's own, so "handled" includes the
# page's synchronous work for that event.
INSTRUMENT = """
const bench = window.pageBench = { handled: [], tops: [], frames: [] };
const now = () => performance.timeOrigin + performance.now();
const labels = new Map(); // job id -> its label, the sender's address: cards are titled otherwise
window.brimtrace.listen('capture-job', (job) => {
  labels.set(job.id, job.label);
  bench.handled.push([job.label, now()]);
});
let lastTop;
const frame = () => {
  const at = now();
  if (bench.frames.length < 100000) bench.frames.push(at);
  const card = document.querySelector('#jobs .job');
  const top = card ? labels.get(card.dataset.jobId) ?? null : null;
  if (top !== lastTop) {
    lastTop = top;
    bench.tops.push([top, at]);
  }
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
"""

PROBE = ("const b = window.pageBench; const last = (list) => (list.length ? list[list.length - 1][0] : null);"
         "return [b.handled.length, last(b.handled), last(b.tops)];")


def label(value, barcodes):
    """A small shipping label, about the size label software sends, with one Code 128 barcode."""
    code = b"^FO40,120^BY3^BCN,160,Y,N,N^FD" + value.encode() + b"^FS" if barcodes else b""
    return (b"^XA^CI28^PW812^LL1218^FO40,40^A0N,40,40^FDBrimTrace bench " + value.encode() + b"^FS"
            + code + b"^FO40,360^A0N,30,30^FDShip to: 1 Test Street, 12345 Testing^FS^XZ")


def send_job(port, data):
    """Sends one RAW job and returns its label in the program: the sender's address."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        host, local_port = s.getsockname()[:2]
        s.sendall(data)
    return f"{host}:{local_port}"


# The printer: takes every job and drops its bytes. A process of its own with one thread, so
# that 250 connections at once take no time from the measuring here.
SINK = """
import asyncio, sys
async def take(reader, writer):
    while await reader.read(65536):
        pass
    writer.close()
async def main():
    server = await asyncio.start_server(take, "127.0.0.1", 0, backlog=1024)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)  # until the bench ends
asyncio.run(main())
"""


class PrinterSink:
    def __init__(self):
        self.process = subprocess.Popen([sys.executable, "-c", SINK], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline())

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)
        self.process.stdout.close()


# The burst's sender: a process of its own too, so that the round trips measured here never wait
# for it. Prints the labels of the jobs it sent, as JSON.
SENDER = """
import json, sys, time
sys.path.insert(0, sys.argv[1])
from page_burst import label, send_job
port, start, seconds, count = int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
jobs = [label(f"BURST-{i:03d}", sys.argv[6] == "barcodes") for i in range(count)]
sent = []
for i, data in enumerate(jobs):
    delay = start + i * seconds / count - time.time()
    if delay > 0:
        time.sleep(delay)
    sent.append(send_job(port, data))
print(json.dumps(sent))
"""


def now_ms():
    return time.time() * 1000.0


class Window:
    """The program in a window of its own, with its data directory, sink and instrumentation."""

    def __init__(self, binary, barcodes):
        self.barcodes = barcodes
        self.binary = os.path.realpath(binary)
        self.home = Path(tempfile.mkdtemp(prefix="brimtrace-bench-"))
        self.sink = PrinterSink()
        self.port = free_port()
        data_dir = self.home / "data" / APP_ID
        data_dir.mkdir(parents=True)
        (data_dir / "config.json").write_text(json.dumps({
            "mode": "raw-proxy", "listenAddr": f"127.0.0.1:{self.port}",
            "forwardAddr": f"127.0.0.1:{self.sink.port}", "forwardPrinter": "",
            "spoolDir": str(self.home / "spool"), "apiBaseUrl": "https://api.invalid",
            "issuer": "https://id.invalid/realms/dev", "clientId": "brimtrace-print", "stationId": "",
            "installationId": "3c1d2e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f", "deviceId": None,
        }))
        # Update checks go to local ports where nothing listens.
        settings = write_update_settings(
            self.home / "update-settings.json", endpoint=f"http://127.0.0.1:{free_port()}/latest.json",
            releaseFeed=f"http://127.0.0.1:{free_port()}/release.json")
        os.environ["XDG_DATA_HOME"] = str(self.home / "data")
        os.environ["XDG_CONFIG_HOME"] = str(self.home / "config")
        os.environ["LANG"] = "en_US.UTF-8"
        self.driver = start_window(self.binary, "--update-settings", str(settings))
        pill = "#status-pill .pill-text"
        wait_for("capture to start", lambda: self.driver.execute_script(
            f"return document.querySelector('{pill}').textContent;") == "Capturing · raw-proxy")
        self.driver.execute_script(INSTRUMENT)

    def close(self):
        try:
            self.driver.quit()
        finally:
            for pid in program_pids(self.binary, str(self.home / "data")):
                os.kill(pid, signal.SIGTERM)
            self.sink.stop()
            shutil.rmtree(self.home, ignore_errors=True)

    def probe(self):
        """One round trip through WebDriver: (milliseconds it took, events handled, the label of the
        last event handled, the label on the top card)."""
        start = now_ms()
        handled, last, top = self.driver.execute_script(PROBE)
        return now_ms() - start, handled, last, top

    def data(self):
        return self.driver.execute_script("return window.pageBench;")

    def settle(self):
        """Waits until the page answers quickly again, so that one measurement ends before the next."""
        quick = 0
        deadline = time.monotonic() + 120
        while quick < 10 and time.monotonic() < deadline:
            took, _, _, _ = self.probe()
            quick = quick + 1 if took < 30 else 0
            time.sleep(0.1)

    def fill(self, count):
        for i in range(count):
            send_job(self.port, label(f"FILL-{i:03d}", self.barcodes))
            time.sleep(0.02)
        # Connection threads may finish out of order: the last event handled is the one on top.
        def listed():
            _, handled, last, top = self.probe()
            return handled >= count and top == last and self.driver.execute_script(
                "return document.querySelectorAll('#jobs .job').length;") == min(count, LISTED)

        wait_for("the listed jobs", listed, timeout=120)
        self.settle()


def first_shown(tops, value, since):
    """When the card labelled `value` first showed on top at `since` or later. Labels are the
    sender's address, so a port may come again after hundreds of jobs."""
    return next((at for top, at in tops if top == value and at >= since), None)


def measure_single(window, rounds):
    """A new card on top of a full list, `rounds` times."""
    results = []
    for i in range(rounds):
        data = label(f"SINGLE-{i:03d}", window.barcodes)
        sent = now_ms()
        value = send_job(window.port, data)
        wait_for("the new card", lambda: window.probe()[3] == value, timeout=60)
        bench = window.data()
        handled = next(at for v, at in reversed(bench["handled"]) if v == value)
        shown = first_shown(bench["tops"], value, sent)
        results.append({"sent_to_shown": shown - sent, "event_to_shown": shown - handled})
        window.settle()
    return results


def measure_burst(window, count, seconds):
    """Sends `count` jobs within `seconds` while probing the page until it has handled them all.

    The last card counts as shown with the first frame after the page handled the last event:
    both pages draw an event's card before that frame. (Which job comes last depends on the
    order the connection threads finish in, so the top card alone cannot tell.)"""
    before = window.driver.execute_script("return window.pageBench.handled.length;")
    start = now_ms() + 1500  # the sender is ready by then
    sender = subprocess.Popen(
        [sys.executable, "-c", SENDER, str(Path(__file__).resolve().parent), str(window.port),
         str(start / 1000.0), str(seconds), str(count), "barcodes" if window.barcodes else "plain"],
        stdout=subprocess.PIPE)
    time.sleep(max(0.0, (start - now_ms()) / 1000.0))
    probes = []
    deadline = time.monotonic() + 180
    while time.monotonic() < deadline:
        at = now_ms()
        took, handled, _, _ = window.probe()
        probes.append((at - start, took))
        if sender.poll() is not None and handled - before >= count:
            break
    sent = set(json.loads(sender.communicate(timeout=60)[0]))

    def last_event(bench):
        return max(at for v, at in bench["handled"][before:] if v in sent)

    def drawn_after_last_event():
        bench = window.data()
        return bench if any(at > last_event(bench) for at in bench["frames"]) else None

    bench = wait_for("a frame after the last event", drawn_after_last_event)
    last_handled = last_event(bench)
    shown = min(at for at in bench["frames"] if at > last_handled)
    # From the last frame before the burst to the one that showed its last card.
    frames = [at for at in bench["frames"] if at <= shown]
    first = max((i for i, at in enumerate(frames) if at < start), default=0)
    frames = frames[first:]
    gaps = [b - a for a, b in zip(frames, frames[1:])]
    took = [t for _, t in probes]
    return {
        "events": sum(1 for v, _ in bench["handled"][before:] if v in sent),
        "last_event_handled": last_handled - start,
        "last_card_shown": shown - start,
        "answer_max": max(took),
        "answer_p95": statistics.quantiles(took, n=20, method="inclusive")[-1] if len(took) > 1 else took[0],
        "answer_median": statistics.median(took),
        "probes": len(probes),
        "longest_frame_gap": max(gaps, default=0.0),
    }

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--rounds", type=int, default=1, help="bursts, each in a fresh window")
    parser.add_argument("--singles", type=int, default=10, help="single cards measured per window")
    parser.add_argument("--burst", type=int, default=250)
    parser.add_argument("--burst-seconds", type=float, default=0.1)
    parser.add_argument("--no-barcodes", dest="barcodes", action="store_false",
                        help="labels without a barcode: no scans queued in the core")
    parser.add_argument("--json", help="also write the figures to this file")
    options = parser.parse_args()

    singles, bursts = [], []
    for _ in range(options.rounds):
        window = Window(options.binary, options.barcodes)
        try:
            window.fill(LISTED)
            singles += measure_single(window, options.singles)
            bursts.append(measure_burst(window, options.burst, options.burst_seconds))
        finally:
            window.close()

    def spread(values):
        return f"median {statistics.median(values):7.1f}  min {min(values):7.1f}  max {max(values):7.1f} ms"

    print(f"labels {'with one barcode each' if options.barcodes else 'without barcodes'}")
    print(f"single card with {LISTED} listed ({len(singles)} jobs)")
    print(f"  sent to shown      {spread([s['sent_to_shown'] for s in singles])}")
    print(f"  event to shown     {spread([s['event_to_shown'] for s in singles])}")
    print(f"burst of {options.burst} jobs in {options.burst_seconds} s with {LISTED} listed, "
          f"times from the burst's start")
    for burst in bursts:
        print(f"  answers: max {burst['answer_max']:7.1f}  p95 {burst['answer_p95']:7.1f}  "
              f"median {burst['answer_median']:6.1f} ms ({burst['probes']} probes); "
              f"longest frame gap {burst['longest_frame_gap']:7.1f} ms; "
              f"last event {burst['last_event_handled']:7.1f} ms; "
              f"last card {burst['last_card_shown']:7.1f} ms ({burst['events']} events)")
    if options.json:
        Path(options.json).write_text(json.dumps({"singles": singles, "bursts": bursts}, indent=2))


if __name__ == "__main__":
    main()
