#!/usr/bin/env python3
"""Processor time of the picture reader alone, fed the jobs of picture_program_bench.py over
its standard input as capture feeds it: the smallest of ROUNDS runs of each, less a reader
that reads nothing (its start). On a busy machine the wall-clock figures of the program bench
swing with the load; these do much less.

  code128         per 4 x 6 in label whose one barcode is a ^GFA Code 128 (goal: <= 1 ms)
  batch_logo      1,000 labels with the same logo
  batch_distinct  1,000 labels, each with a logo of its own (goal: <= 500 ms on one core)

Usage: picture_reader_cpu.py READER JOBS_TOOL [ROUNDS]
  READER     brimtrace-print-reader
  JOBS_TOOL  the picture_program_jobs program built beside this script
"""
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile


def request(folder, names):
    """The requests for the named jobs, one after another, with no pictures known yet."""
    out = bytearray()
    for name in names:
        with open(os.path.join(folder, name + ".zpl"), "rb") as f:
            job = f.read()
        # Job size, budget, known records, where the job is (0: after the header).
        out += struct.pack("<QIII", len(job), 60000, 0, 0) + job
    return bytes(out)


def cpu_ms(reader, data, rounds):
    best = float("inf")
    for _ in range(rounds):
        # The reader reads its requests from a socket, as capture hands them over.
        ours, theirs = socket.socketpair()
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        with ours, theirs:
            proc = subprocess.Popen([reader], stdin=theirs.fileno(), stdout=subprocess.DEVNULL)
            ours.sendall(data)
            ours.shutdown(socket.SHUT_WR)
            if proc.wait() != 0:
                raise RuntimeError("the reader failed")
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        best = min(best, (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime))
    return 1000 * best


def main():
    reader, tool = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 9
    with tempfile.TemporaryDirectory(prefix="brimtrace-bench-") as jobs:
        subprocess.run([tool, jobs], check=True)
        start = cpu_ms(reader, b"", rounds)
        one = cpu_ms(reader, request(jobs, ["code128_0"]), rounds)
        many = cpu_ms(reader, request(jobs, ["code128_%d" % n for n in range(49)]), rounds)
        print("reader start    %8.1f ms" % start)
        print("code128         %8.3f ms per label (goal <= 1 ms)" % ((many - one) / 48))
        for name in ("batch_plain", "batch_logo", "batch_distinct"):
            print("%-15s %8.1f ms" % (name, cpu_ms(reader, request(jobs, [name]), rounds) - start))


if __name__ == "__main__":
    main()
