"""What the end-to-end scripts share: their options, free ports and screenshots."""

import argparse
import socket
import subprocess
import sys
import unittest
from pathlib import Path


class Options:
    binary = None     # the brimtrace-print program under test
    artifacts = None  # where screenshots go


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def take_screenshot(name):
    """Saves the whole X screen as PNG under the artifacts folder."""
    target = Path(Options.artifacts) / name
    target.parent.mkdir(parents=True, exist_ok=True)
    xwd = subprocess.Popen(["xwd", "-root", "-silent"], stdout=subprocess.PIPE)
    subprocess.run(["convert", "xwd:-", str(target)], stdin=xwd.stdout, check=True)
    xwd.stdout.close()
    assert xwd.wait() == 0
    print(f"screenshot: {target}", file=sys.stderr)


def run_tests():
    """Reads --binary and --artifacts, then runs the calling script's tests."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artifacts", required=True)
    known, rest = parser.parse_known_args()
    Options.binary, Options.artifacts = known.binary, known.artifacts
    unittest.main(module="__main__", argv=[sys.argv[0], "-v", *rest])
