#!/usr/bin/env python3
"""The scan queue measured through the real program (headless host, RAW port on loopback), each
figure beside its anchor from the same run:

  memory   resident memory per queued scan after QUEUED scans arrive in 1,000-scan jobs, against
           pending.json's bytes per scan; the peak against the settled figure
  job      one 1,000-scan job onto the full queue, last byte sent -> capture-job event line
           received (before this script parses it), against a
           plain write+fsync+rename of the same number of bytes
  start    launch -> first reply with that pending.json, against an empty data folder and
           Python's json.load of the file; resident memory after start against the file's size
  batch    a 1,000-label batch (5,000 scans) onto an empty queue, last byte -> event, against the
           plain write+fsync+rename of the resulting pending.json; median of BATCH_ROUNDS newly
           started programs, each in a fresh data folder

Usage: queue_program_bench.py BINARY [QUEUED]   (QUEUED defaults to 100000)
"""
import json
import os
import select
import statistics
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_bench_support import connect, data_folder, free_port  # noqa: E402

BATCH_ROUNDS = 5


def labels(first, count, per_label):
    zpl = []
    for label in range(first, first + count):
        zpl.append("^XA^CF0,30^FO20,20^FDShip to: Warehouse %d, Dock 4^FS" % label)
        for i in range(per_label):
            zpl.append("^FO20,%d^BY2^BCN,90,Y,N,N^FD%d^FS" % (120 + i * 110, 100000000 + label * per_label + i))
        zpl.append("^XZ\n")
    return "".join(zpl).encode()


def rss_kb(pid, key="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def plain_write(folder, size):
    """write+fsync+rename of `size` bytes in `folder`, in seconds."""
    data = b"x" * size
    tmp, final = os.path.join(folder, "plain.tmp"), os.path.join(folder, "plain.json")
    start = time.perf_counter()
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, data)
    os.fsync(fd)
    os.close(fd)
    os.rename(tmp, final)
    dfd = os.open(folder, os.O_RDONLY)
    os.fsync(dfd)
    os.close(dfd)
    took = time.perf_counter() - start
    os.remove(final)
    return took


class Host:
    def __init__(self, binary, xdg):
        self.start = time.perf_counter()
        env = dict(os.environ, XDG_DATA_HOME=xdg)
        self.proc = subprocess.Popen([binary, "--headless"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.buffer = b""

    def line(self, timeout=120):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise RuntimeError("no line from the host")
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError("host ended")
            self.buffer += chunk
        # The program's part ends when its line is here; parsing it is this script's own cost
        # (several ms for a job of 5,000 barcodes), not the program's.
        self.line_at = time.perf_counter()
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def first_reply(self):
        self.proc.stdin.write(b'{"id":1,"cmd":"get_status"}\n')
        self.proc.stdin.flush()
        while True:
            message = self.line()
            if message.get("id") == 1:
                return time.perf_counter() - self.start

    def job(self, port, zpl):
        """Sends one job; seconds from its last byte to its capture-job event."""
        with connect(port) as client:
            client.sendall(zpl)
            client.shutdown(socket.SHUT_WR)
            sent = time.perf_counter()
        while True:
            message = self.line()
            if message.get("event") == "capture-job":
                self.last_job = message.get("payload", {})
                return self.line_at - sent

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)


def main():
    binary = sys.argv[1]
    queued = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    per_job = 1000
    with tempfile.TemporaryDirectory(prefix="brimtrace-bench-") as root:
        port = free_port()
        xdg, folder = data_folder(root, port)
        pending = os.path.join(folder, "pending.json")

        # memory, and the empty folder's launch for the start anchor
        host = Host(binary, xdg)
        empty_launch = host.first_reply()
        before = rss_kb(host.proc.pid)
        job_times = []
        for first in range(0, queued, per_job):
            job_times.append(host.job(port, labels(first // 5, per_job // 5, 5)))
        time.sleep(0.5)
        after = rss_kb(host.proc.pid)
        peak = rss_kb(host.proc.pid, "VmHWM")
        size = os.path.getsize(pending)
        print("memory  %d scans: %.0f B/scan resident (RSS %d -> %d MB, peak %d MB, peak/settled "
              "%.2f); anchor pending.json %.0f B/scan" %
              (queued, (after - before) * 1024 / queued, before // 1024, after // 1024,
               peak // 1024, (peak - before) / max(after - before, 1), size / queued))
        last = job_times[-1]
        write = min(plain_write(folder, size) for _ in range(3))
        print("job     1,000 scans onto %d: %.0f ms (last byte -> event); anchor "
              "write+fsync+rename of %.1f MB: %.0f ms; ratio %.2f" %
              (queued - per_job, last * 1e3, size / 1e6, write * 1e3, last / write))
        host.stop()

        # start
        start = time.perf_counter()
        with open(pending) as f:
            json.load(f)
        python_load = time.perf_counter() - start
        host = Host(binary, xdg)
        launch = host.first_reply()
        time.sleep(0.2)
        started_rss = rss_kb(host.proc.pid)
        print("start   %d queued: launch -> first reply %.2f s, RSS %d MB (%d MB over an empty "
              "start, %.2f x file); anchors empty folder %.2f s, Python json.load %.2f s; ratio to "
              "json.load %.2f" %
              (queued, launch, started_rss // 1024, (started_rss - before) // 1024,
               (started_rss - before) * 1024 / size, empty_launch, python_load,
               launch / python_load))
        host.stop()

    # batch onto an empty queue, in a fresh data folder each round (no job history either): the
    # first large job of a newly started program, which meets only fresh memory
    batches, writes = [], []
    for _ in range(BATCH_ROUNDS):
        with tempfile.TemporaryDirectory(prefix="brimtrace-bench-") as root:
            port = free_port()
            xdg, folder = data_folder(root, port)
            pending = os.path.join(folder, "pending.json")
            host = Host(binary, xdg)
            host.first_reply()
            batches.append(host.job(port, labels(0, 1000, 5)))
            if not os.path.exists(pending):
                print("batch   no pending.json after the job: %s" %
                      json.dumps({k: v for k, v in host.last_job.items() if k != "barcodes"}))
                host.stop()
                return
            size = os.path.getsize(pending)
            writes.append(min(plain_write(folder, size) for _ in range(5)))
            host.stop()
    batch, write = statistics.median(batches), statistics.median(writes)
    print("batch   1,000 labels (5,000 scans): %.1f ms (last byte -> event, median of %d: %s); "
          "anchor write+fsync+rename of %.2f MB: %.1f ms; ratio %.1f" %
          (batch * 1e3, len(batches), ", ".join("%.1f" % (b * 1e3) for b in batches),
           size / 1e6, write * 1e3, batch / write))

if __name__ == "__main__":
    main()
