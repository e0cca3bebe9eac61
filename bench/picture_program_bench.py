#!/usr/bin/env python3
"""Picture reading through the real program: the headless host with its RAW port on loopback
(nothing forwarded), each job timed from its last byte to its capture-job event, all in one run:

  batch_plain     1,000 labels with command barcodes, no pictures (the anchor)
  batch_logo      the same 1,000 labels, each with the same 96 x 48 ^GFA logo (goal: <= 2x plain)
  batch_distinct  the same 1,000 labels, each with a logo of its own (goal: <= 0.5 s of reading,
                  on one core: one job is read by one reader)
  code128         a 4 x 6 in label whose one barcode is a ^GFA Code 128, next to the same label
                  with the value as a ^BC command barcode (goal: <= 1 ms of reading, the
                  difference of medians) and as text. A job that finds a barcode saves its scan
                  (a file write with its flushes) before it is announced; the text label saves
                  none, so only the command label tells reading apart from saving.

Each batch is sent to a newly started host (so no picture is known yet), after small picture
jobs sent at once have started its readers. The plain and logo batches are measured a second
time on hosts that have run a while ("warm"): before the batch, each reader has read a large job
of other logos (batch_distinct, sent twice at once), so that the memory a job passes through has
been used before, as in a program that has been running for a while; the batch's logo is still
unknown to it. Medians of ROUNDS rounds.

Usage: picture_program_bench.py PROGRAM JOBS_TOOL [ROUNDS [OTHER]]
  PROGRAM    brimtrace-print (run with --headless)
  JOBS_TOOL  the picture_program_jobs program built beside this script
  OTHER      another brimtrace-print (an earlier build, with its reader beside it) measured in
             the same run, the two taking turns
"""
import json
import os
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_bench_support import data_folder, free_port  # noqa: E402

class Host:
    def __init__(self, program, root):
        self.port = free_port()
        xdg, _ = data_folder(root, self.port)
        env = dict(os.environ, XDG_DATA_HOME=xdg)
        self.proc = subprocess.Popen([program, "--headless"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.buffer = bytearray()
        self.proc.stdin.write(b'{"id":1,"cmd":"get_status"}\n')
        self.proc.stdin.flush()
        while json.loads(self.line()).get("id") != 1:
            pass

    def line(self, timeout=120):
        deadline = time.monotonic() + timeout
        while (end := self.buffer.find(b"\n")) < 0:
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

    def job(self, data):
        """Seconds from the job's last byte to its capture-job event, and the event's job."""
        deadline = time.monotonic() + 30
        while True:
            try:
                client = socket.create_connection(("127.0.0.1", self.port))
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        with client:
            client.sendall(data)
            client.shutdown(socket.SHUT_WR)
            sent = time.perf_counter()
            while True:
                message = json.loads(self.line())
                if message.get("event") == "capture-job":
                    return time.perf_counter() - sent, message["payload"]

    def warm_up(self, data, count=4):
        """Sends `count` jobs at once, so that every reader the pool keeps has started."""
        clients = [socket.create_connection(("127.0.0.1", self.port)) for _ in range(count)]
        for client in clients:
            client.sendall(data)
            client.shutdown(socket.SHUT_WR)
        seen = 0
        while seen < count:
            if json.loads(self.line()).get("event") == "capture-job":
                seen += 1
        for client in clients:
            client.close()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)


def read(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


def describe(job):
    return "%d barcodes, error %s, notes %s" % (len(job.get("barcodes", [])),
                                               json.dumps(job.get("error")),
                                               json.dumps(job.get("notes")))


def report(title, took, seen):
    """Prints one program's figures: `took` and `seen` by job kind."""
    if title:
        print("== " + title)
    median = {name: statistics.median(values) for name, values in took.items()}
    for name in ("batch_plain", "batch_logo", "batch_distinct", "warm_plain", "warm_logo"):
        print("%-15s %8.1f ms (median of %d; min %.1f) %s" %
              (name, 1000 * median[name], len(took[name]), 1000 * min(took[name]), seen[name]))
    print("batch_logo / batch_plain: %.2fx (goal <= 2x); warm: %.2fx" %
          (median["batch_logo"] / median["batch_plain"],
           median["warm_logo"] / median["warm_plain"]))
    print("batch_distinct reading: %.0f ms over batch_plain (goal <= 500 ms)" %
          (1000 * (median["batch_distinct"] - median["batch_plain"])))
    for kind, title in (("picture", "code128 label"), ("command", "same, ^BC"),
                        ("text", "same as text")):
        print("%-15s %8.3f ms (median of %d) %s" % (title, 1000 * median[kind],
                                                    len(took[kind]), seen[kind]))
    print("code128 reading: %.3f ms over the ^BC label (goal <= 1 ms); %.3f ms over text" %
          (1000 * (median["picture"] - median["command"]),
           1000 * (median["picture"] - median["text"])))


def main():
    program, tool = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    # With a second program, both are measured in the same run, taking turns job by job.
    programs = [program] + sys.argv[4:5]
    kinds = ["batch_plain", "batch_logo", "batch_distinct", "warm_plain", "warm_logo", "picture",
             "command", "text"]
    took = {p: {kind: [] for kind in kinds} for p in programs}
    seen = {p: {} for p in programs}
    with tempfile.TemporaryDirectory(prefix="brimtrace-bench-") as root:
        jobs = os.path.join(root, "jobs")
        os.makedirs(jobs)
        subprocess.run([tool, jobs], check=True)
        warm_up = read(jobs, "code128_49.zpl")

        other_logos = read(jobs, "batch_distinct.zpl")
        for round_ in range(rounds):
            for kind in ("batch_plain", "batch_logo", "batch_distinct", "warm_plain", "warm_logo"):
                name = kind.replace("warm_", "batch_")
                for i, p in enumerate(programs[::1 if round_ % 2 == 0 else -1]):
                    host = Host(p, os.path.join(root, "%s-%d-%d" % (kind, round_, i)))
                    host.warm_up(warm_up)
                    if kind.startswith("warm_"):
                        host.warm_up(other_logos, count=2)
                    seconds, job = host.job(read(jobs, name + ".zpl"))
                    host.stop()
                    took[p][kind].append(seconds)
                    seen[p][kind] = describe(job)

        hosts = {}
        for i, p in enumerate(programs):
            hosts[p] = Host(p, os.path.join(root, "labels-%d" % i))
            hosts[p].warm_up(warm_up)
        for _ in range(max(1, rounds // 5)):
            for n in range(49):
                for kind, prefix in (("picture", "code128"), ("command", "command"),
                                     ("text", "text")):
                    for p in programs:
                        seconds, job = hosts[p].job(read(jobs, "%s_%d.zpl" % (prefix, n)))
                        took[p][kind].append(seconds)
                        seen[p][kind] = describe(job)
        for host in hosts.values():
            host.stop()
    for p in programs:
        report(p if len(programs) > 1 else "", took[p], seen[p])


if __name__ == "__main__":
    main()
