#!/usr/bin/python3
"""CUPS pre-filter and backend of the BrimTrace Print capture printer.

As the pre-filter ("brimtrace-capture"), CUPS runs it on every PDF job before the printer's own
filters:
    brimtrace-capture job-id user title copies options [file]
It passes the document on to standard output unchanged and keeps an exact copy in the capture
spool, where BrimTrace Print picks it up.

As the backend ("brimtrace", the capture queue's device is "brimtrace:/<device-uri>"), CUPS runs
it for every job; jobs sent raw skip every filter, so it keeps their copy here and then hands the
job, untouched, to the backend of the physical device.

Only jobs of the account that owns the spool are copied. A problem with the copy never stops the
job from printing and never changes what is printed; only a problem with the print data itself
fails the job.
"""

import grp
import os
import pwd
import re
import stat
import sys
import tempfile
import uuid

# Fixed on purpose: the filter runs as CUPS's user for every job, so nothing the caller controls
# may move where the copies go.
SPOOL_DIR = "/var/spool/brimtrace-print"
# Installation makes the spool the desktop user's, in CUPS's group, closed to everyone else and
# sticky: this filter may add files, only the desktop user may take them away. In a folder set up
# any other way a copy could be read, swapped or planted by another account, so none is kept.
SPOOL_MODE = 0o1770
# The desktop user reads the copy as neither its owner nor a member of its group; the folder is
# what keeps everyone else away from it.
COPY_MODE = 0o644
CHUNK = 65536
NAME_LIMIT = 80
# The copy is named by what it holds, not by the type the job had when it was submitted: a text
# job reaches this filter as the PDF CUPS made of it. BrimTrace Print takes these extensions.
SIGNATURES = (
    (b"%PDF-", "pdf"),
    (b"%!", "ps"),
    (b"\x89PNG\r\n\x1a\n", "png"),
    (b"\xff\xd8\xff", "jpg"),
)
BACKEND_NAME = "brimtrace"
BACKEND_PREFIX = BACKEND_NAME + ":/"
RAW_TYPE = "application/vnd.cups-raw"
SCHEME = re.compile(r"[a-z][a-z0-9+.-]*")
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


def close_quietly(fd):
    try:
        os.close(fd)
    except OSError:
        pass


def warn(text):
    """A line for CUPS's log; a log that cannot be written must not fail the job either."""
    try:
        sys.stderr.write(f"WARNING: brimtrace-capture: {text}\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def note(text):
    try:
        sys.stderr.write(f"INFO: brimtrace-capture: {text}\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def extension_for(head):
    """The extension for a copy that begins with `head`: documents by their signature, label
    data as ZPL, anything else as printer data."""
    for signature, extension in SIGNATURES:
        if head.startswith(signature):
            return extension
    return "zpl" if b"^XA" in head else "prn"


def capture_name(argv, head):
    job = safe_part(argv[1]) if len(argv) > 1 else "job"
    title = safe_part(argv[3] if len(argv) > 3 else "print")
    return f"{job}-{title}-{uuid.uuid4().hex}.{extension_for(head)}"


def account_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return None


def open_spool(job_user):
    """The spool folder, opened once, or None when the job is not its owner's or the folder is
    missing or not safe for a copy."""
    try:
        folder = os.open(SPOOL_DIR, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as error:
        warn(f"no copy kept: {error}")
        return None
    try:
        info = os.fstat(folder)
        # Each account's prints are its own: only the owner's jobs become its scans.
        if job_user is None or job_user != account_name(info.st_uid):
            note("not captured: the job belongs to another account than the capture printer's")
            close_quietly(folder)
            return None
        mode = stat.S_IMODE(info.st_mode)
        # Only root can have given the folder to its owner; mode and group decide who else gets
        # in.
        if mode == SPOOL_MODE and info.st_gid == os.getegid():
            return folder
        warn(f"no copy kept: {SPOOL_DIR} has mode {mode:04o} and group {info.st_gid}, "
             f"not {SPOOL_MODE:04o} and group {os.getegid()}")
    except OSError as error:
        warn(f"no copy kept: {error}")
    close_quietly(folder)
    return None


class SpoolCopy:
    """The copy of one job, written under a ".part" name and renamed when complete.

    Every name is taken relative to the spool folder opened once, so a link or folder swapped in
    along the way cannot redirect it. Any failure only drops the copy.
    """

    def __init__(self, folder, name):
        self.folder = folder
        self.name = name
        self.partial = name + ".part"
        self.fd = None
        self.identity = None
        try:
            # O_EXCL: never into a file someone else prepared under this name.
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
            self.fd = os.open(self.partial, flags, 0o600, dir_fd=folder)
            info = os.fstat(self.fd)
            self.identity = (info.st_dev, info.st_ino)
        except OSError as error:
            self.drop(error)

    def active(self):
        return self.fd is not None

    def write(self, chunk):
        if self.fd is None:
            return
        try:
            write_all(self.fd, chunk)
        except OSError as error:
            self.drop(error)

    def finish(self):
        if self.fd is None:
            return
        try:
            os.fchmod(self.fd, COPY_MODE)
            if not self.still_ours():
                raise OSError(f"{self.partial} was moved or replaced while the job was copied")
            os.replace(self.partial, self.name, src_dir_fd=self.folder, dst_dir_fd=self.folder)
            self.identity = None  # the finished copy is no longer ours to remove
            self.close()
        except OSError as error:
            self.drop(error)

    def drop(self, error=None):
        """Gives the copy up: the job goes on printing without it."""
        if error is not None:
            warn(f"no copy kept: {error}")
        if self.identity is not None and self.still_ours():
            try:
                os.unlink(self.partial, dir_fd=self.folder)
            except OSError:
                pass
        self.identity = None
        self.close()

    def still_ours(self):
        try:
            info = os.stat(self.partial, dir_fd=self.folder, follow_symlinks=False)
        except OSError:
            return False
        return (info.st_dev, info.st_ino) == self.identity

    def close(self):
        fd, self.fd = self.fd, None
        if fd is not None:
            close_quietly(fd)


def job_user(argv):
    return argv[2] if len(argv) > 2 and argv[2] != "" else None


def copy_through(argv, source, sink):
    """Copies `source` to the descriptor `sink` (None: nowhere) and, for the spool owner's job,
    into the spool."""
    folder = open_spool(job_user(argv))
    copy = None
    try:
        chunk = os.read(source, CHUNK)
        if folder is not None:
            copy = SpoolCopy(folder, capture_name(argv, chunk))
        while chunk:
            if copy is not None:
                copy.write(chunk)
            if sink is not None:
                write_all(sink, chunk)
            chunk = os.read(source, CHUNK)
        if copy is not None:
            copy.finish()
    finally:
        # Reached with the copy still open only when the print data failed: no half copy stays.
        if copy is not None and copy.active():
            copy.drop()
        if folder is not None:
            close_quietly(folder)


def run(argv):
    from_file = len(argv) > 6 and argv[6] != ""
    source = os.open(argv[6], os.O_RDONLY | os.O_CLOEXEC) if from_file else sys.stdin.fileno()
    try:
        copy_through(argv, source, sys.stdout.fileno())
    finally:
        if from_file:
            os.close(source)
    return 0


def lp_ids():
    return pwd.getpwnam("lp").pw_uid, grp.getgrnam("lp").gr_gid


def runs_as_root(program):
    """CUPS runs a backend as root when no one but its owner may execute or change it."""
    mode = os.stat(program).st_mode
    return not mode & (stat.S_IWGRP | stat.S_IWOTH | stat.S_IXOTH)


def become_lp():
    uid, gid = lp_ids()
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)


def as_lp(action):
    """Runs `action` with lp's rights, so the copy is made as the pre-filter makes it."""
    if os.geteuid() != 0:
        return action()
    uid, gid = lp_ids()
    os.setegid(gid)
    os.seteuid(uid)
    try:
        return action()
    finally:
        os.seteuid(0)
        os.setegid(0)


def capture_raw(argv):
    """Keeps the copy of a raw job; gives the descriptor the real backend reads the job from
    (None: the job's file, which it opens itself)."""
    if len(argv) > 6 and argv[6] != "":
        source = os.open(argv[6], os.O_RDONLY | os.O_CLOEXEC)
        try:
            copy_through(argv, source, None)
        finally:
            os.close(source)
        return None
    # From standard input: it goes to the copy and, for the real backend, to an unnamed file.
    held = tempfile.TemporaryFile(dir=os.environ.get("TMPDIR") or None)
    copy_through(argv, sys.stdin.fileno(), held.fileno())
    fd = os.dup(held.fileno())
    held.close()
    os.lseek(fd, 0, os.SEEK_SET)
    return fd


def run_backend(argv):
    """The capture queue's backend: copies raw jobs, then becomes the physical device's backend."""
    if len(argv) == 1:
        return 0  # device discovery: no devices of its own to offer
    uri = os.environ.get("DEVICE_URI", "")
    device = uri[len(BACKEND_PREFIX):] if uri.startswith(BACKEND_PREFIX) else ""
    scheme = device.split(":", 1)[0]
    if ":" not in device or not SCHEME.fullmatch(scheme) or scheme == BACKEND_NAME:
        sys.stderr.write(f"ERROR: brimtrace: device URI is not {BACKEND_PREFIX}<device-uri>\n")
        return 1
    backend = os.path.join(os.path.dirname(os.path.abspath(argv[0])), scheme)
    # Installed for root, so that the devices CUPS drives as root keep working; every other one
    # runs as lp, as CUPS would run it.
    if os.geteuid() == 0 and not runs_as_root(backend):
        become_lp()
    if os.environ.get("CONTENT_TYPE") == RAW_TYPE:
        held = as_lp(lambda: capture_raw(argv))
        if held is not None:
            os.dup2(held, 0)
            os.close(held)
    environment = dict(os.environ, DEVICE_URI=device)
    os.execve(backend, [device] + argv[1:], environment)
    return 1


def main():
    try:
        if os.path.basename(sys.argv[0]) == BACKEND_NAME:
            return run_backend(sys.argv)
        return run(sys.argv)
    except OSError as error:
        sys.stderr.write(f"ERROR: brimtrace-capture: {error}\n")
        sys.stderr.flush()
        # Standard output may be a closed pipe; leave without flushing it again.
        os._exit(1)


if __name__ == "__main__":
    sys.exit(main())
