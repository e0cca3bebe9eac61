"""What the benchmarks that drive the real program share: a loopback port, a data folder whose
settings listen there, and a connection that waits for the listener to come up."""
import json
import os
import socket
import time

APP_ID = "com.quarrytide.brimtrace-print"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def data_folder(root, port):
    """A data folder under `root` whose settings capture RAW jobs on `port` and forward nothing;
    (XDG_DATA_HOME to run the program with, the data folder itself)."""
    xdg = os.path.join(root, "xdg")
    folder = os.path.join(xdg, APP_ID)
    os.makedirs(folder)
    config = {"mode": "raw-proxy", "listenAddr": "127.0.0.1:%d" % port, "forwardAddr": "",
              "forwardPrinter": "", "spoolDir": os.path.join(root, "spool"),
              "apiBaseUrl": "https://api.example.test", "issuer": "https://id.example.test/realms/dev",
              "clientId": "brimtrace-print", "stationId": "", "autoUpload": False,
              "installationId": "0b7c6c1e-3f4a-4d0e-9d7e-8f0a1b2c3d4e", "deviceId": None}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    return xdg, folder


def connect(port, wait=30.0):
    """A connection to the listener on `port`, retried for up to `wait` seconds while it starts."""
    deadline = time.monotonic() + wait
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port))
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)
