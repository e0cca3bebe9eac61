#!/usr/bin/python3
"""What label previews cost the window: time to a card's picture, the renderer's first load, and
the window's memory with 200 previews drawn.

Starts the real program under WebKit's WebDriver with a fresh data directory and a TCP sink as
the printer, and measures:

  memory at start   resident memory (VmRSS, and PSS) of the program and of its WebKit processes,
                    a few seconds after capture has started and before any job;
  first load        the renderer's load in its worker (script and WebAssembly), as the worker
                    measures it, and the first card's time to its picture, which includes it;
  preview           200 jobs are listed (the corpus of tests/fixtures/labels, round and round),
                    then each card is scrolled into view in turn: milliseconds from the card
                    appearing (the page's visibility callback) to the frame after its picture was
                    put in place (the page's own clock);
  memory with 200   the same memory figures once all 200 cards show their picture, and again
                    once the idle renderer has been ended (a minute without drawing);
  single card       a typical shipping label arriving while the list shows its top: from its
                    card appearing to its picture on screen, 30 times.

The goal: a typical label's picture within 300 ms of its card appearing, once the renderer has
loaded.

With --steady N it measures memory instead: the program's processes at rest (capture started, no
job), then N jobs printed one after another (the corpus round and round), each waiting for its
card's picture at the top of the list, the detail view opened and closed every 25 jobs; memory
again just after the last picture, once the idle renderer has been ended, and 30 s later. The goal: the total
PSS after the jobs at most twice the total at rest, in the same run.

Run under Xvfb, from the source tree:
  xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 bench/page_preview/page_preview.py \\
      --binary build/src/main/brimtrace-print [--steady 300] [--json results.json]
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench" / "page_burst"))

from e2e_support import (APP_ID, close_window, free_port, program_pids, start_window, wait_for,  # noqa: E402
                         write_update_settings)
from page_burst import PrinterSink, send_job  # noqa: E402

LISTED = 200
LABELS = sorted((ROOT / "tests" / "fixtures" / "labels").glob("*.zpl"))

STATE = """
return [...document.querySelectorAll('#jobs .job')].map((card) => {
  const slot = card.querySelector('.label-preview');
  return slot ? slot.dataset.state || 'waiting' : 'none';
});
"""


def memory(pid):
    """Resident, proportional and private (unique) set size of one process, in MiB. PSS splits
    shared pages among every process mapping them, so other WebKit programs on the machine move
    it; the private pages are this process's alone."""
    rss = pss = uss = 0
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1]) / 1024
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                pss = int(line.split()[1]) / 1024
            elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                uss += int(line.split()[1]) / 1024
    except OSError:
        pass
    return rss, pss, uss


def process_tree(root):
    """The process and its descendants (WebKit's web and network processes): pid -> name."""
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            name = (entry / "comm").read_text().strip()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append((int(entry.name), name))
    found, todo = {}, [(root, Path(f"/proc/{root}/comm").read_text().strip())]
    while todo:
        pid, name = todo.pop()
        found[pid] = name
        todo.extend(children.get(pid, []))
    return found


def memory_report(program_pid):
    report = {}
    for pid, name in process_tree(program_pid).items():
        try:
            rss, pss, uss = memory(pid)
        except OSError:
            continue
        report[f"{name} ({pid})"] = {"rssMiB": round(rss, 1), "pssMiB": round(pss, 1), "ussMiB": round(uss, 1)}
    report["total"] = {key: round(sum(p[key] for p in report.values()), 1) for key in ("rssMiB", "pssMiB", "ussMiB")}
    return report


def record_memory_until_renderer_ends(driver, program, results, name):
    """The page's memory a moment after its work (as `name`), and again once the idle preview
    renderer has ended (as `name` + "RendererEnded")."""
    time.sleep(3)
    results[name] = memory_report(program)
    wait_for("the idle renderer to end", lambda: not driver.execute_script(
        "return previews.figures().workerRunning;"), timeout=120)
    time.sleep(3)
    results[name + "RendererEnded"] = memory_report(program)


OPEN_DETAIL = """
document.querySelector('#jobs .job').click();
"""
DETAIL_IMAGES = """
const detail = document.getElementById('job-detail');
return detail.hidden ? -1 : [...detail.querySelectorAll('.detail-labels img')]
  .filter((image) => image.complete && image.naturalWidth > 0).length;
"""


def steady_memory(driver, port, program, count, results):
    """`count` jobs one after another, each drawn on its card at the top of the list."""
    driver.execute_script("window.scrollTo(0, 0);")
    drawn = len(driver.execute_script("return previews.figures().timings;"))
    started = time.monotonic()
    for i in range(count):
        send_job(port, LABELS[i % len(LABELS)].read_bytes())
        wait_for(f"job {i + 1}'s picture", lambda: len(driver.execute_script(
            "return previews.figures().timings;")) > drawn + i, timeout=60)
        if (i + 1) % 25 == 0:
            driver.execute_script(OPEN_DETAIL)
            wait_for("the detail view's labels", lambda: driver.execute_script(DETAIL_IMAGES) > 0, timeout=60)
            driver.execute_script("document.querySelector('#job-detail .detail-close').click();")
            wait_for("the detail view to close", lambda: driver.execute_script(DETAIL_IMAGES) == -1)
    results["steadyJobs"] = count
    results["steadySeconds"] = round(time.monotonic() - started, 1)
    record_memory_until_renderer_ends(driver, program, results, "memoryAfterJobs")
    # What the web process's allocator gives back on its own once the page is at rest.
    time.sleep(30)
    results["memoryAfterJobsSettled"] = memory_report(program)
    for key in ("pssMiB", "ussMiB", "rssMiB"):
        idle = results["memoryAtStart"]["total"][key]
        results[f"{key[:3]}Ratio"] = {
            when: round(results[f"memoryAfterJobs{suffix}"]["total"][key] / idle, 2)
            for when, suffix in (("afterJobs", ""), ("rendererEnded", "RendererEnded"), ("settled", "Settled"))
        }
    results["goal"] = "pssRatio at most 2.0"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--json")
    parser.add_argument("--steady", type=int, metavar="N", help="measure memory over N jobs")
    args = parser.parse_args()
    binary = os.path.realpath(args.binary)

    home = Path(tempfile.mkdtemp(prefix="brimtrace-preview-bench-"))
    sink = PrinterSink()
    port = free_port()
    data_dir = home / "data" / APP_ID
    data_dir.mkdir(parents=True)
    (data_dir / "config.json").write_text(json.dumps({
        "mode": "raw-proxy", "listenAddr": f"127.0.0.1:{port}",
        "forwardAddr": f"127.0.0.1:{sink.port}", "forwardPrinter": "",
        "spoolDir": str(home / "spool"), "apiBaseUrl": "https://api.invalid",
        "issuer": "https://id.invalid/realms/dev", "clientId": "brimtrace-print", "stationId": "",
        "installationId": "3c1d2e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f", "deviceId": None,
    }))
    settings = write_update_settings(
        home / "update-settings.json", endpoint=f"http://127.0.0.1:{free_port()}/latest.json",
        releaseFeed=f"http://127.0.0.1:{free_port()}/release.json")
    os.environ["XDG_DATA_HOME"] = str(home / "data")
    os.environ["XDG_CONFIG_HOME"] = str(home / "config")
    os.environ["LANG"] = "en_US.UTF-8"
    driver = start_window(binary, "--update-settings", str(settings))
    results = {}
    try:
        wait_for("capture to start", lambda: driver.execute_script(
            "return document.querySelector('#status-pill .pill-text').textContent;") == "Capturing · raw-proxy")
        time.sleep(3)
        [program] = program_pids(binary, str(home / "data"))
        results["memoryAtStart"] = memory_report(program)
        if args.steady:
            steady_memory(driver, port, program, args.steady, results)
            return

        # The first job: its card is on screen at once, so its time includes the renderer's load.
        send_job(port, LABELS[0].read_bytes())
        wait_for("the first picture", lambda: driver.execute_script(STATE)[:1] == ["drawn"], timeout=60)
        time.sleep(0.2)
        figures = driver.execute_script("return previews.figures();")
        results["rendererLoadMs"] = round(figures["rendererLoadMs"], 1)
        results["firstPreviewMs"] = round(figures["timings"][0], 1)

        for i in range(1, LISTED):
            send_job(port, LABELS[i % len(LABELS)].read_bytes())
            time.sleep(0.01)
        wait_for("200 cards", lambda: len(driver.execute_script(STATE)) == LISTED, timeout=120)
        for i in range(LISTED):
            driver.execute_script(
                "document.querySelectorAll('#jobs .job')[arguments[0]].scrollIntoView({block: 'nearest'});", i)
            wait_for(f"card {i}", lambda: driver.execute_script(STATE)[i] in ("drawn", "failed", "none"),
                     timeout=60)
        time.sleep(0.5)
        states = driver.execute_script(STATE)
        results["cards"] = {state: states.count(state) for state in sorted(set(states))}
        timings = driver.execute_script("return previews.figures().timings;")[1:]
        timings.sort()
        results["previewMs"] = {
            "count": len(timings),
            "median": round(statistics.median(timings), 1),
            "p95": round(timings[int(len(timings) * 0.95) - 1], 1),
            "max": round(timings[-1], 1),
            "within300": sum(1 for t in timings if t <= 300),
        }
        draws = sorted(driver.execute_script("return previews.figures().drawTimes;")[1:])
        results["workerDrawMs"] = {"median": round(statistics.median(draws), 1),
                                   "p95": round(draws[int(len(draws) * 0.95) - 1], 1),
                                   "max": round(draws[-1], 1)}
        record_memory_until_renderer_ends(driver, program, results, "memoryWith200Previews")

        # Single cards at the top of the list, the renderer loaded again first.
        driver.execute_script("window.scrollTo(0, 0);")
        typical = (ROOT / "tests" / "fixtures" / "labels" / "shipping_code128_01.zpl").read_bytes()
        before = len(driver.execute_script("return previews.figures().timings;"))
        for i in range(31):
            send_job(port, typical)
            wait_for("the new card's picture", lambda: len(driver.execute_script(
                "return previews.figures().timings;")) > before + i, timeout=60)
            time.sleep(0.3)
        single = driver.execute_script("return previews.figures().timings;")[before:]
        results["singleCardAfterReloadMs"] = round(single[0], 1)
        single = sorted(single[1:])
        results["singleCardMs"] = {"count": len(single), "median": round(statistics.median(single), 1),
                                   "p95": round(single[int(len(single) * 0.95) - 1], 1),
                                   "max": round(single[-1], 1),
                                   "within300": sum(1 for t in single if t <= 300)}
    finally:
        print(json.dumps(results, indent=2))
        if args.json:
            Path(args.json).write_text(json.dumps(results, indent=2))
        try:
            close_window(driver, home, binary)
        finally:
            sink.stop()
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
