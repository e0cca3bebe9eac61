#!/usr/bin/env python3
"""The headless host's start, through the real programs, beside its floor from the same run:

  headless   brimtrace-print-headless, what the user unit runs: the host code linked without the
             window's libraries
  handover   brimtrace-print --headless, which loads the window's libraries and then hands over
  floor      brimtrace-print-headless --version: launch -> exit of the same program loading the
             same libraries, without starting the host

For the hosts: launch -> first reply to get_status (median, min, max of ROUNDS runs, the programs
taking turns), then after half a second the resident memory and the number of shared libraries
mapped. Prints each figure with its ratio to the floor's, and the goals (idle RSS <= 20 MB, <= 80
libraries, start <= 1.5x floor) as ok / MISSED.

Usage: headless_start.py [BUILD_DIR] [ROUNDS]   (defaults: build, 15)
"""
import json
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

APP_ID = "com.quarrytide.brimtrace-print"


def start_once(command, idle):
    with tempfile.TemporaryDirectory() as home:
        data_dir = os.path.join(home, APP_ID)
        os.makedirs(data_dir)
        # A port of the system's choosing, never the shared 9100; nothing forwarded or uploaded.
        config = {"mode": "raw-proxy", "listenAddr": "127.0.0.1:0", "forwardAddr": "",
                  "forwardPrinter": "", "spoolDir": os.path.join(home, "spool"),
                  "apiBaseUrl": "https://api.example.test",
                  "issuer": "https://id.example.test/realms/dev", "clientId": "brimtrace-print",
                  "stationId": "", "autoUpload": False,
                  "installationId": "0b7c6c1e-3f4a-4d0e-9d7e-8f0a1b2c3d4e", "deviceId": None}
        env = dict(os.environ, XDG_DATA_HOME=home, DISPLAY="", WAYLAND_DISPLAY="")
        with open(os.path.join(data_dir, "config.json"), "w") as f:
            json.dump(config, f)
        began = time.perf_counter()
        host = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env)
        try:
            host.stdin.write(b'{"id":1,"cmd":"get_status"}\n')
            host.stdin.flush()
            ready, _, _ = select.select([host.stdout], [], [], 30)
            if not ready:
                raise RuntimeError(f"{command[0]}: no reply")
            line = host.stdout.readline()
            elapsed = time.perf_counter() - began
            if not line.startswith(b'{"id":1,"ok"'):
                raise RuntimeError(f"{command[0]}: {line!r}")
            time.sleep(idle)
            rss_kb = 0
            with open(f"/proc/{host.pid}/status") as f:
                for entry in f:
                    if entry.startswith("VmRSS:"):
                        rss_kb = int(entry.split()[1])
            libraries = set()
            with open(f"/proc/{host.pid}/maps") as f:
                for entry in f:
                    fields = entry.split()
                    if len(fields) >= 6 and ".so" in os.path.basename(fields[5]):
                        libraries.add(fields[5])
            return elapsed, rss_kb / 1024, len(libraries)
        finally:
            host.send_signal(signal.SIGTERM)
            host.wait(10)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    headless = f"{build}/src/main/brimtrace-print-headless"
    programs = {
        "headless": [headless],
        "handover": [f"{build}/src/main/brimtrace-print", "--headless"],
    }
    runs = {name: [] for name in programs}
    floor = []
    for _ in range(rounds):
        began = time.perf_counter()
        subprocess.run([headless, "--version"], stdout=subprocess.DEVNULL, check=True)
        floor.append(time.perf_counter() - began)
        for name, command in programs.items():
            runs[name].append(start_once(command, idle=0.5))

    floor_ms = statistics.median(floor) * 1000
    print(f"{'':9} {'start ms (median min-max)':>27} {'x floor':>8} {'idle RSS MB':>12} "
          f"{'libraries':>10}")
    print(f"{'floor':9} {floor_ms:9.1f} ({min(floor) * 1000:6.1f}-{max(floor) * 1000:6.1f}) "
          f"{1:8.2f}")
    for name, figures in runs.items():
        times = [r[0] * 1000 for r in figures]
        median_ms = statistics.median(times)
        rss = statistics.median(r[1] for r in figures)
        libraries = max(r[2] for r in figures)
        print(f"{name:9} {median_ms:9.1f} ({min(times):6.1f}-{max(times):6.1f}) "
              f"{median_ms / floor_ms:8.2f} {rss:12.1f} {libraries:10d}")
    headless = runs["headless"]
    median_ms = statistics.median(r[0] for r in headless) * 1000
    goals = [
        ("start <= 1.5x floor", median_ms <= 1.5 * floor_ms),
        ("idle RSS <= 20 MB", statistics.median(r[1] for r in headless) <= 20),
        ("<= 80 libraries", max(r[2] for r in headless) <= 80),
    ]
    print("goals (headless): " + ", ".join(f"{g} {'ok' if met else 'MISSED'}" for g, met in goals))


if __name__ == "__main__":
    main()
