#!/usr/bin/env python3
"""How long stopping takes while a large job is being read, through the real headless program:
a 300 MB PDF whose one stream is random bytes is sent to the RAW port, and once its last byte is
in (its reading under way) either `stop_capture` is asked (seconds until its answer, then until
SIGTERM ends the program) or SIGTERM is sent at once (seconds until the program has ended).
The bound to meet is 6 s for each.

Usage: stop_bound.py BINARY [repetitions]
"""
import json
import os
import signal
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from job_bounds_figures import Host, pdf_job  # noqa: E402
from program_bench_support import connect, data_folder, free_port  # noqa: E402


def one_run(binary, data, how):
    with tempfile.TemporaryDirectory(prefix="brimtrace-bench-") as root:
        port = free_port()
        xdg, _ = data_folder(root, port)
        host = Host(binary, xdg)
        host.ready()
        with connect(port) as client:
            client.sendall(data)
            client.shutdown(socket.SHUT_WR)
        # Past the job's silence, so that its reading has begun.
        time.sleep(1.0)
        stopped = None
        if how == "stop_capture":
            start = time.perf_counter()
            reply = json.loads(host.request(3, "stop_capture"))
            stopped = time.perf_counter() - start
            assert "ok" in reply, reply
        start = time.perf_counter()
        host.proc.send_signal(signal.SIGTERM)
        host.proc.wait(timeout=120)
        ended = time.perf_counter() - start
        return stopped, ended


def main():
    binary = sys.argv[1]
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    data = pdf_job()
    for how in ("stop_capture", "sigterm"):
        for _ in range(repetitions):
            stopped, ended = one_run(binary, data, how)
            if stopped is None:
                print("SIGTERM during reading: program ended after %.2f s (bound 6 s)" % ended)
            else:
                print("stop_capture during reading: answered after %.2f s, SIGTERM then ended "
                      "the program after %.2f s (bound 6 s)" % (stopped, ended))


if __name__ == "__main__":
    main()
