#!/usr/bin/env python3
"""Hostile picture jobs against the real program (headless host, RAW port on loopback, nothing
forwarded): what each costs capture and how long it holds it. Each job goes to a newly started
host. For each: seconds from the job's last byte until it is recorded, the host's peak resident
memory (VmHWM, the capture process alone: the picture readers are processes of their own), and
what the job recorded (barcodes, error, notes). With --stop, `stop_capture` is asked half a
second after the last byte, while the job is being read, and the seconds until it answered are
shown too.

  nested_pdf      a 9 KB PDF whose page draws a form that draws the next one twice, 40 deep
  reversed_boxes  one label of 100,000 full-label reversed boxes over a small graphic (2.9 MB)
  graphics_2000   2,000 labels, each with a logo of its own
  graphics_20000  20,000 labels, each with a logo of its own
  boxes_1000000   1,000 labels of 1,000 boxes each, drawn as bars
  labels_100mb    100 MB of labels with logos of their own
  connections_50  50 connections at once, each sending 2,000 labels with logos of their own:
                  seconds until the last is recorded, and the host's peak memory

The picture budget is 2 s: a job should be recorded within it and a second more, and its notes
should say what reading could not do; its command barcodes are always there.

Usage: picture_attacks.py PROGRAM [--stop] [NAME ...]   (PROGRAM: brimtrace-print)
"""
import json
import os
import random
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from job_bounds_figures import Host, status_kb  # noqa: E402
from program_bench_support import connect, data_folder, free_port  # noqa: E402

HEX = "0123456789ABCDEF"


def logo(rng):
    return "^FO40,40^GFA,576,576,12," + "".join(rng.choice(HEX) for _ in range(1152)) + "^FS\n"


def label(n, picture=""):
    return ("^XA^PW812^LL1218\n" + picture + "^BY3^FO60,380^BCN,120,Y,N,N^FD%d^FS\n^XZ\n" %
            (100000000 + n))


def logo_labels(count, seed):
    rng = random.Random(seed)
    return "".join(label(i, logo(rng)) for i in range(count)).encode()


def nested_pdf(depth=40):
    objects = ["<< /Type /Catalog /Pages 2 0 R >>",
               "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] /Contents 4 0 R "
               "/Resources << /XObject << /F 5 0 R >> >> >>"]
    content = "/F Do"
    objects.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content))
    for level in range(depth):
        number = 5 + level
        if level + 1 < depth:
            body = "q 0.5 0 0 0.5 0 0 cm /F Do Q q 0.5 0 0 0.5 144 216 cm /F Do Q"
            resources = "/Resources << /XObject << /F %d 0 R >> >> " % (number + 1)
        else:
            body = "0 0 288 432 re f"
            resources = ""
        objects.append("<< /Type /XObject /Subtype /Form /BBox [0 0 288 432] %s/Length %d >>\n"
                       "stream\n%s\nendstream" % (resources, len(body), body))
    pdf = "%PDF-1.4\n"
    offsets = []
    for i, obj in enumerate(objects):
        offsets.append(len(pdf))
        pdf += "%d 0 obj\n%s\nendobj\n" % (i + 1, obj)
    xref = len(pdf)
    pdf += "xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    pdf += "".join("%010d 00000 n \n" % offset for offset in offsets)
    pdf += "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1,
                                                                             xref)
    return pdf.encode()


def reversed_boxes():
    job = "^XA\n^BY2^FO40,40^BCN,100,N,N,N^FDCMD-0001^FS^FO0,0^GFA,4,4,2,FFFFFFFF^FS"
    return (job + "^FO0,0^FR^GB812,1218,1218^FS" * 100000 + "^XZ\n").encode()


def box_labels(labels=1000, boxes=1000):
    rng = random.Random(7)
    parts = []
    for n in range(labels):
        x = 20
        row = []
        for _ in range(boxes):
            width = rng.randint(2, 8)
            row.append("^FO%d,400^GB%d,120,%d^FS" % (x % 780, width, width))
            x += width + rng.randint(2, 8)
        parts.append(label(n, "".join(row)))
    return "".join(parts).encode()


def labels_100mb():
    one = logo_labels(2000, 11)
    return (one * (100 * 1000 * 1000 // len(one) + 1))[:100 * 1000 * 1000]


JOBS = {
    "nested_pdf": nested_pdf,
    "reversed_boxes": reversed_boxes,
    "graphics_2000": lambda: logo_labels(2000, 1),
    "graphics_20000": lambda: logo_labels(20000, 2),
    "boxes_1000000": box_labels,
    "labels_100mb": labels_100mb,
}


def describe(job):
    return "%d barcodes, error %s, notes %s" % (len(job.get("barcodes", [])),
                                               json.dumps(job.get("error")),
                                               json.dumps(job.get("notes")))


def one_job(program, name, data, stop):
    with tempfile.TemporaryDirectory(prefix="brimtrace-bench-") as root:
        port = free_port()
        xdg, _ = data_folder(root, port)
        host = Host(program, xdg)
        host.ready()
        if not stop:
            took, job = host.job(port, data)
            print("%-15s %10d bytes: recorded after %6.2f s, peak %4d MiB; %s" %
                  (name, len(data), took, status_kb(host.proc.pid, "VmHWM") // 1024,
                   describe(job)))
        else:
            with connect(port) as client:
                client.sendall(data)
                client.shutdown(socket.SHUT_WR)
                time.sleep(0.5)
                asked = time.perf_counter()
                host.request(3, "stop_capture")
                answered = time.perf_counter() - asked
            line = host.request(4, "recent_jobs")
            jobs = json.loads(line)["ok"]
            print("%-15s %10d bytes: stop_capture answered after %5.2f s, peak %4d MiB; %s" %
                  (name, len(data), answered, status_kb(host.proc.pid, "VmHWM") // 1024,
                   describe(jobs[0]) if jobs else "not recorded"))
        host.stop()


def connections(program, count=50):
    data = logo_labels(2000, 3)
    with tempfile.TemporaryDirectory(prefix="brimtrace-bench-") as root:
        port = free_port()
        xdg, _ = data_folder(root, port)
        host = Host(program, xdg)
        host.ready()

        def send():
            with connect(port) as client:
                client.sendall(data)
                client.shutdown(socket.SHUT_WR)
                client.recv(1)  # open until the program closes it

        senders = [threading.Thread(target=send) for _ in range(count)]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
        sent = time.perf_counter()
        ident = 10
        while True:
            ident += 1
            status = json.loads(host.request(ident, "get_status"))["ok"]
            if status["jobs"] >= count:
                break
            time.sleep(0.05)
        took = time.perf_counter() - sent
        jobs = json.loads(host.request(2, "recent_jobs"))["ok"]
        notes = sorted({note for job in jobs for note in job.get("notes", [])})
        errors = sorted({job["error"] for job in jobs if job.get("error")})
        print("connections_50  %d x %d bytes: all recorded %.2f s after the last byte, peak %d "
              "MiB; notes %s, errors %s" % (count, len(data), took,
                                            status_kb(host.proc.pid, "VmHWM") // 1024,
                                            json.dumps(notes), json.dumps(errors)))
        host.stop()


def main():
    program = sys.argv[1]
    args = sys.argv[2:]
    stop = "--stop" in args
    names = [a for a in args if a != "--stop"] or list(JOBS) + ["connections_50"]
    for name in names:
        if name == "connections_50":
            connections(program)
        else:
            one_job(program, name, JOBS[name](), stop)


if __name__ == "__main__":
    main()
