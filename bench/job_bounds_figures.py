#!/usr/bin/env python3
"""What one hostile job costs the real program (headless host, RAW port on loopback, nothing
forwarded), for two jobs:

  field  ^XA^BCN,100^FD followed by 104,857,600 bytes and no ^FS
  pdf    a 300 MB PDF whose one stream is random bytes (with a ZPL label in its middle)

For each: seconds from the job's last byte until it is recorded, the host's peak resident memory
(VmHWM), the size of pending.json and of the job's record, and what the job recorded.
Run it on two builds to compare them.

Usage: job_bounds_figures.py BINARY [field|pdf ...]
"""
import json
import os
import random
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_bench_support import connect, data_folder, free_port  # noqa: E402

def field_job():
    return b"^XA^BCN,100^FD" + b"7" * 104857600


def pdf_job(size=300 * 1000 * 1000):
    rng = random.Random(28)
    head = b"%%PDF-1.4\n1 0 obj\n<< /Length %d >>\nstream\n" % size
    half = rng.randbytes(size // 2)
    label = b"^XA^BCN^FDNOT-A-LABEL^FS^XZ"
    body = half + label + rng.randbytes(size - len(half) - len(label))
    return head + body + b"\nendstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n"


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Host:
    def __init__(self, binary, xdg):
        env = dict(os.environ, XDG_DATA_HOME=xdg)
        self.proc = subprocess.Popen([binary, "--headless"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.buffer = bytearray()

    def line(self, timeout=600):
        # Lines may be 100 MB long: the buffer grows in place and only new bytes are searched.
        deadline = time.monotonic() + timeout
        searched = 0
        while (end := self.buffer.find(b"\n", searched)) < 0:
            searched = len(self.buffer)
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise RuntimeError("no line from the host")
            chunk = os.read(self.proc.stdout.fileno(), 1 << 20)
            if not chunk:
                raise RuntimeError("host ended")
            self.buffer += chunk
        line = bytes(self.buffer[:end])
        del self.buffer[:end + 1]
        return line

    def ready(self):
        self.proc.stdin.write(b'{"id":1,"cmd":"get_status"}\n')
        self.proc.stdin.flush()
        while json.loads(self.line()).get("id") != 1:
            pass

    def request(self, ident, cmd):
        self.proc.stdin.write(b'{"id":%d,"cmd":"%s"}\n' % (ident, cmd.encode()))
        self.proc.stdin.flush()
        prefix = b'{"id":%d,' % ident
        while True:
            line = self.line()
            if line.startswith(prefix):
                return line

    def job(self, port, data):
        """Sends one job; (seconds from its last byte until it is recorded, its record, whether
        its capture-job event came out). An event too large for the output queue is dropped, so
        the job count of get_status (asked every 50 ms) tells when it is recorded."""
        with connect(port) as client:
            client.sendall(data)
            client.shutdown(socket.SHUT_WR)
            sent = time.perf_counter()
        ident = 10
        while True:
            ident += 1
            reply = self.request(ident, "get_status")
            if json.loads(reply)["ok"]["jobs"] >= 1:
                took = time.perf_counter() - sent
                break
            time.sleep(0.05)
        line = self.request(2, "recent_jobs")
        job = json.loads(line)["ok"][0]
        return took, job

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)


def measure(binary, name, data):
    with tempfile.TemporaryDirectory(prefix="brimtrace-bench-") as root:
        port = free_port()
        xdg, folder = data_folder(root, port)
        host = Host(binary, xdg)
        host.ready()
        took, job = host.job(port, data)
        peak = status_kb(host.proc.pid, "VmHWM")
        pending = os.path.join(folder, "pending.json")
        size = os.path.getsize(pending) if os.path.exists(pending) else 0
        line = json.dumps(job)
        host.stop()
    barcodes = [b["format"] + ":" + str(len(b["value"])) + " chars" for b in job["barcodes"]]
    print("%-5s %d bytes: %.2f s last byte -> recorded, peak %d MiB, pending.json %d bytes, job "
          "record %d bytes; %d barcodes %s, error %s, notes %s" %
          (name, len(data), took, peak // 1024, size, len(line), len(barcodes), barcodes[:5],
           json.dumps(job.get("error")), json.dumps(job.get("notes"))))


def main():
    binary = sys.argv[1]
    which = sys.argv[2:] or ["field", "pdf"]
    for name in which:
        measure(binary, name, field_job() if name == "field" else pdf_job())


if __name__ == "__main__":
    main()
