#!/usr/bin/python3
"""CUPS pre-filter of the BrimTrace Print capture printer.

CUPS runs it on every PDF job before the printer's own filters:
    brimtrace-capture job-id user title copies options [file]
It passes the document on to standard output unchanged and keeps an exact copy in the capture
spool, where BrimTrace Print picks it up. A problem with the copy never stops the job from
printing; only a problem with the print data itself fails the filter.
"""

import os
import re
import sys
import uuid

# Fixed on purpose: the filter runs as CUPS's user for every job, so nothing the caller controls
# may move where the copies go.
SPOOL_DIR = "/var/spool/brimtrace-print"
CHUNK = 65536
NAME_LIMIT = 80
EXTENSIONS = {
    "application/pdf": "pdf",
    "application/postscript": "ps",
    "image/png": "png",
    "image/jpeg": "jpg",
}
UNSAFE_RUN = re.compile(r"[^A-Za-z0-9._-]+")


def safe_part(value):
    """A file-name part made of ASCII letters, digits, '.', '_' and '-' only."""
    if not value:
        return "job"
    part = UNSAFE_RUN.sub("-", value).strip("-")[:NAME_LIMIT]
    return part or "job"


def write_all(fd, data):
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        view = view[written:]


def capture_names(argv):
    job = safe_part(argv[1]) if len(argv) > 1 else "job"
    title = safe_part(argv[3] if len(argv) > 3 else "print")
    extension = EXTENSIONS.get(os.environ.get("CONTENT_TYPE", "application/pdf"), "dat")
    final = os.path.join(SPOOL_DIR, f"{job}-{title}-{uuid.uuid4().hex}.{extension}")
    return final, final + ".part"


def open_copy(partial):
    """The partial copy, or None when the spool cannot take it: the job prints anyway."""
    try:
        # Never through a link someone else planted in the shared spool.
        flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC
        return os.open(partial, flags, 0o600)
    except OSError:
        return None


def run(argv):
    final, partial = capture_names(argv)
    from_file = len(argv) > 6 and argv[6] != ""
    source = os.open(argv[6], os.O_RDONLY | os.O_CLOEXEC) if from_file else sys.stdin.fileno()
    copy = None
    opened_copy = False
    captured = False
    try:
        copy = open_copy(partial)
        opened_copy = copy is not None
        while True:
            chunk = os.read(source, CHUNK)
            if not chunk:
                break
            if copy is not None:
                try:
                    write_all(copy, chunk)
                except OSError:
                    try:
                        os.close(copy)
                    except OSError:
                        pass
                    copy = None
            write_all(sys.stdout.fileno(), chunk)
        if copy is not None:
            os.fchmod(copy, 0o644)
            fd, copy = copy, None
            os.close(fd)
            os.replace(partial, final)
            captured = True
    finally:
        if from_file:
            os.close(source)
        if copy is not None:
            try:
                os.close(copy)
            except OSError:
                pass
        if opened_copy and not captured:
            try:
                os.unlink(partial)
            except OSError:
                pass
    return 0


def main():
    try:
        return run(sys.argv)
    except OSError as error:
        sys.stderr.write(f"ERROR: brimtrace-capture: {error}\n")
        sys.stderr.flush()
        # Standard output may be a closed pipe; leave without flushing it again.
        os._exit(1)


if __name__ == "__main__":
    sys.exit(main())
