#!/usr/bin/python3
"""The headless host with a peer that never reads its standard output.

Starts the real program with --headless, standard output a pipe nobody reads, a TCP sink as the
printer, and sends RAW jobs (each with one barcode), --parallel at a time. Then measures:

  threads    the most threads the host had while the jobs ran (sampled from /proc);
  forwarded  the jobs that reached the printer byte for byte;
  recorded   the scans in pending.json after the host ended;
  exit       seconds from SIGTERM to the end of the process.

The goal: every job forwarded and recorded, and the host ends within 6 s of the signal.

  /usr/bin/python3 bench/unread_output/unread_output.py --binary build/src/main/brimtrace-print \\
      [--jobs 1000] [--parallel 50]
"""

import argparse
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

APP_ID = "com.quarrytide.brimtrace-print"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PrinterSink:
    """Accepts connections on loopback and keeps what each delivered."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.received = []
        self.lock = threading.Lock()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.server.accept()
            threading.Thread(target=self.take, args=(conn,), daemon=True).start()

    def take(self, conn):
        data = b""
        with conn:
            while chunk := conn.recv(65536):
                data += chunk
        with self.lock:
            self.received.append(data)


def label(i):
    return b"^XA^FO50,50^BCN,100^FDUNREAD-%d^FS^XZ" % i


def send(port, data):
    for _ in range(200):
        try:
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(data)
            return
        except ConnectionRefusedError:
            time.sleep(0.05)
    raise RuntimeError("capture port never answered")


def threads(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--jobs", type=int, default=1000)
    parser.add_argument("--parallel", type=int, default=50)
    args = parser.parse_args()

    sink = PrinterSink()
    with tempfile.TemporaryDirectory() as tmp:
        data_dir = Path(tmp) / "xdg" / APP_ID
        data_dir.mkdir(parents=True)
        port = free_port()
        config = {"mode": "raw-proxy", "listenAddr": f"127.0.0.1:{port}",
                  "forwardAddr": f"127.0.0.1:{sink.port}", "forwardPrinter": "",
                  "spoolDir": str(data_dir / "spool"), "apiBaseUrl": "http://127.0.0.1:9",
                  "issuer": "http://127.0.0.1:9/realms/x", "clientId": "brimtrace-print",
                  "stationId": "", "autoUpload": False,
                  "installationId": "6f1f6a0e-3f0e-4b8e-9c67-0b6d8c523f0e", "deviceId": None}
        (data_dir / "config.json").write_text(json.dumps(config))
        env = dict(os.environ, XDG_DATA_HOME=str(Path(tmp) / "xdg"))
        log = open(Path(tmp) / "log", "wb")
        host = subprocess.Popen([args.binary, "--headless"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=log, env=env)
        most_threads = 0
        with ThreadPoolExecutor(args.parallel) as pool:
            futures = [pool.submit(send, port, label(i)) for i in range(args.jobs)]
            while not all(f.done() for f in futures):
                most_threads = max(most_threads, threads(host.pid))
                time.sleep(0.01)
            for f in futures:
                f.result()
        expected = {label(i) for i in range(args.jobs)}
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with sink.lock:
                if len(sink.received) >= args.jobs:
                    break
            most_threads = max(most_threads, threads(host.pid))
            time.sleep(0.05)
        with sink.lock:
            forwarded = len(expected & set(sink.received))

        start = time.monotonic()
        host.send_signal(signal.SIGTERM)
        try:
            host.wait(timeout=60)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait()
        exit_s = time.monotonic() - start
        pending = data_dir / "pending.json"
        recorded = len(json.loads(pending.read_text())) if pending.exists() else 0
        print(json.dumps({"jobs": args.jobs, "parallel": args.parallel, "threads": most_threads,
                          "forwarded": forwarded, "recorded": recorded,
                          "exit_s": round(exit_s, 3), "status": host.returncode}))


if __name__ == "__main__":
    main()
