#!/usr/bin/env python3
"""The RAW relay through the real program (brimtrace-print-headless), beside socat in the same run:
a label client on loopback sends one job, a printer stand-in in a process of its own drains it.

  throughput   one MIB MiB job, client connect -> printer's last byte, against socat with its
               default buffer and socat -b 65536; ratios are socat's time / the program's
  first byte   client connect -> printer's first byte of a small job, against socat's default;
               the ratio is the program's time / socat's

Both also run a bare relay (bench/bare_relay.cpp) that only accepts, connects and copies, in
one thread: the first byte's floor on this machine.

Every round runs each relay in turn, so changing load on a shared machine hits them alike; the
figures are medians. Usage: capture_relay_program.py BUILD_DIR [MIB] [ROUNDS]   (256, 5)
"""
import json
import multiprocessing
import os
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

APP_ID = "com.quarrytide.brimtrace-print"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(port, deadline=10.0):
    end = time.monotonic() + deadline
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port))
        except ConnectionRefusedError:
            if time.monotonic() > end:
                raise
            time.sleep(0.01)


class Printer:
    """Accepts connections and drains them, noting when bytes arrive. It runs in a process of its
    own, one thread around one poll: in the client's interpreter its threads would hold the client
    back (one interpreter lock), so that a relay that connects to the printer as soon as its
    client connects, as the program does, would see its client's first bytes leave late; and a
    thread started per connection would add its own start to every first byte. Times are read
    from the system-wide monotonic clock, so both processes' readings compare."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.commands, theirs = multiprocessing.Pipe()
        self.process = multiprocessing.get_context("fork").Process(
            target=self._serve, args=(theirs,), daemon=True)
        self.process.start()
        self.listener.close()
        theirs.close()

    # In this process: one call, one reply.
    def _ask(self, *command):
        self.commands.send(command)
        reply = self.commands.recv()
        if isinstance(reply, Exception):
            raise reply
        return reply

    def mark(self):
        return self._ask("mark")

    def wait_total(self, total):
        return self._ask("wait_total", total, 120)

    def wait_first(self):
        return self._ask("wait_first", 30)

    def stop(self):
        self.process.terminate()
        self.process.join(10)

    # In the printer's process.
    def _serve(self, commands):
        selector = selectors.DefaultSelector()
        selector.register(self.listener, selectors.EVENT_READ, "accept")
        selector.register(commands, selectors.EVENT_READ, "command")
        buffer = bytearray(4 << 20)
        total = 0
        first = None  # time of the first byte after a mark
        waiting = None  # (what, argument, deadline) of the command being answered
        while True:
            timeout = None if waiting is None else max(0.0, waiting[2] - time.monotonic())
            for key, _ in selector.select(timeout):
                if key.data == "accept":
                    conn, _ = self.listener.accept()
                    conn.setblocking(False)
                    selector.register(conn, selectors.EVENT_READ, "drain")
                elif key.data == "command":
                    try:
                        what, *args = commands.recv()
                    except EOFError:
                        return
                    if what == "mark":
                        first = None
                        commands.send(total)
                    else:
                        waiting = (what, args[0], time.monotonic() + args[-1])
                else:
                    try:
                        got = key.fileobj.recv_into(buffer)
                    except BlockingIOError:
                        continue
                    if got == 0:
                        selector.unregister(key.fileobj)
                        key.fileobj.close()
                        continue
                    if first is None:
                        first = time.clock_gettime(time.CLOCK_MONOTONIC)
                    total += got
            if waiting is None:
                continue
            what, argument, deadline = waiting
            if what == "wait_total" and total >= argument:
                commands.send(time.clock_gettime(time.CLOCK_MONOTONIC))
            elif what == "wait_first" and first is not None:
                commands.send(first)
            elif time.monotonic() >= deadline:
                commands.send(RuntimeError("the printer stand-in did not get the whole job"
                                           if what == "wait_total" else
                                           "the printer stand-in got no byte"))
            else:
                continue
            waiting = None


class Socat:
    def __init__(self, printer, extra):
        self.port = free_port()
        self.process = subprocess.Popen(
            ["socat", *extra, f"TCP-LISTEN:{self.port},bind=127.0.0.1,reuseaddr,fork",
             f"TCP:127.0.0.1:{printer.port}"])
        connect(self.port).close()  # listening; the probe reaches the printer empty

    def settle(self):
        pass

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(10)


class BareRelay:
    """The least a relay does (bare_relay: one thread of blocking accept, connect, read and
    write, nothing kept): what the machine itself costs for a connection and its first bytes."""

    def __init__(self, binary, printer):
        self.process = subprocess.Popen([binary, str(printer.port)], stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline())

    def settle(self):
        pass

    def stop(self):
        self.process.kill()
        self.process.wait(10)


class Program:
    def __init__(self, binary, printer, home):
        self.port = free_port()
        data_dir = os.path.join(home, APP_ID)
        os.makedirs(data_dir)
        config = {"mode": "raw-proxy", "listenAddr": f"127.0.0.1:{self.port}",
                  "forwardAddr": f"127.0.0.1:{printer.port}", "forwardPrinter": "",
                  "spoolDir": os.path.join(home, "spool"), "apiBaseUrl": "https://api.example.test",
                  "issuer": "https://id.example.test/realms/dev", "clientId": "brimtrace-print",
                  "stationId": "", "autoUpload": False,
                  "installationId": "0b7c6c1e-3f4a-4d0e-9d7e-8f0a1b2c3d4e", "deviceId": None}
        with open(os.path.join(data_dir, "config.json"), "w") as f:
            json.dump(config, f)
        self.process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         env=dict(os.environ, XDG_DATA_HOME=home))
        connect(self.port).close()  # listening; an empty connection records no job

    def settle(self):
        # Each job ends with its capture-job event; the next one starts on a quiet program.
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("the program ended")
            if b'"capture-job"' in line:
                return

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(30)


def job_bytes(size):
    # No ZPL command characters, so recording the job costs the program no scans.
    return os.urandom(size).translate(bytes.maketrans(b"^~", b"xx"))


def relay_seconds(relay, printer, job):
    before = printer.mark()
    start = time.clock_gettime(time.CLOCK_MONOTONIC)
    with connect(relay.port) as client:
        client.sendall(job)
    end = printer.wait_total(before + len(job))
    relay.settle()
    return end - start


def first_byte_seconds(relay, printer, job):
    printer.mark()
    start = time.clock_gettime(time.CLOCK_MONOTONIC)
    with connect(relay.port) as client:
        client.sendall(job)
        first = printer.wait_first()
    relay.settle()
    return first - start


def main():
    build = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    binary = os.path.join(build, "src/main/brimtrace-print-headless")
    printer = Printer()
    with tempfile.TemporaryDirectory() as home:
        relays = {}
        try:
            # One at a time, so that those started are stopped should a later one fail to start.
            relays["program"] = Program(binary, printer, home)
            relays["socat"] = Socat(printer, [])
            relays["socat -b 65536"] = Socat(printer, ["-b", "65536"])
            relays["bare relay"] = BareRelay(os.path.join(build, "bench/bare_relay"), printer)
            big = job_bytes(mib << 20)
            times = {name: [] for name in relays}
            for _ in range(rounds):
                for name, relay in relays.items():
                    times[name].append(relay_seconds(relay, printer, big))
            del big
            small = b"\x02" + job_bytes(255)  # a printer command byte, as labels often begin
            first = {name: [] for name in ("program", "socat", "bare relay")}
            for _ in range(rounds * 4):
                for name in first:
                    first[name].append(first_byte_seconds(relays[name], printer, small))
        finally:
            for relay in relays.values():
                relay.stop()
            printer.stop()

    median = {name: statistics.median(t) for name, t in times.items()}
    print(f"through the program, {mib} MiB job, median of {rounds}:")
    for name, seconds in median.items():
        print(f"  {name:15} {mib / seconds:8.1f} MiB/s  ({min(times[name]) * 1000:.0f}-"
              f"{max(times[name]) * 1000:.0f} ms)")
    # A process's first large job maps fresh memory; later ones reuse it, so show every round.
    print("  program rounds: " + " ".join(f"{t * 1000:.0f}" for t in times["program"]) + " ms")
    for peer in ("socat", "socat -b 65536", "bare relay"):
        print(f"  program/{peer:15} {median[peer] / median['program']:.2f}x")
    fp = statistics.median(first["program"])
    fs = statistics.median(first["socat"])
    print(f"  first byte: program {fp * 1e6:.0f} us  socat {fs * 1e6:.0f} us  "
          f"program/socat {fp / fs:.2f}")
    fb = statistics.median(first["bare relay"])
    print(f"  first byte: bare relay {fb * 1e6:.0f} us = {fb / fs:.2f} of socat's  "
          f"program/bare relay {fp / fb:.2f}")


if __name__ == "__main__":
    main()
