#!/usr/bin/env python3
"""Which trace messages reach a syslog daemon, as a host loads the library.

Each case runs in a process of its own, in a mount namespace of the test's
own with a tmpfs over /dev, so the machine's /dev/log is never touched:
  connected: the host connects to syslog, then its socket's path goes (as
      for a daemon that opened its log and then left for a chroot); every
      message of the next call still reaches the daemon over that
      connection.
  later: no socket as the library loads, then a daemon starts; the next
      call's messages reach it.
Usage: syslog_channel.py LIBRARY  (exit 77, skipped, without root)
"""
import ctypes
import http.server
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77


class Daemon:
    """A syslog daemon at /dev/log, keeping what it receives."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind("/dev/log")
        self.socket.settimeout(0.1)
        self.received = []
        self.running = True
        self.reader = threading.Thread(target=self.receive, daemon=True)
        self.reader.start()

    def receive(self):
        deadline = time.monotonic() + 60
        while self.running and time.monotonic() < deadline:
            try:
                self.received.append(self.socket.recv(1 << 20))
            except socket.timeout:
                pass

    def settled(self):
        """What came, once nothing more comes for a moment (5 s at most)."""
        deadline = time.monotonic() + 5
        count = -1
        while count != len(self.received) and time.monotonic() < deadline:
            count = len(self.received)
            time.sleep(0.2)
        return list(self.received)

    def stop(self):
        self.running = False
        self.reader.join()


class Answer(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-disposition", "filename=f.bin")
        self.send_header("Content-Length", "3")
        self.end_headers()
        self.wfile.write(b"ok\n")

    def log_message(self, *args):
        pass


def download(library, url):
    call = library.QelUrlDownloadKT
    call.restype = ctypes.c_int32
    call.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p,
                     ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
    out = os.path.join(tempfile.mkdtemp(), "out.txt")
    result = call(b"", 0, b"", b"", url.encode(), b"a=1", out.encode())
    if result != 0:
        sys.exit(f"QelUrlDownloadKT gave {result}")


def messages_of_a_download(received):
    """The library's messages among what came, checked for their form."""
    ours = [m for m in received if b"QelUrlDownloadKT: " in m]
    for message in ours:
        if not message.startswith(b"<15>") or b" host: QelUrlDownloadKT: " not in message:
            sys.exit(f"not at LOG_USER|LOG_DEBUG under the host's name: {message!r}")
    return ours


def case(name, path):
    import syslog
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/download"
    if name == "connected":
        daemon = Daemon()
        library = ctypes.CDLL(path)
        syslog.openlog("host", syslog.LOG_NDELAY, syslog.LOG_USER)
        download(library, url)
        before = messages_of_a_download(daemon.settled())
        if len(before) < 3:
            sys.exit(f"connected: {len(before)} messages with the socket in place")
        os.unlink("/dev/log")
        download(library, url)
        after = messages_of_a_download(daemon.settled())[len(before):]
        daemon.stop()
        if len(after) != len(before):
            sys.exit(f"connected: {len(after)} messages once the path was gone, "
                     f"{len(before)} before")
    elif name == "later":
        syslog.openlog("host", 0, syslog.LOG_USER)
        library = ctypes.CDLL(path)
        download(library, url)
        daemon = Daemon()
        download(library, url)
        got = messages_of_a_download(daemon.settled())
        daemon.stop()
        if len(got) < 3:
            sys.exit(f"later: {len(got)} messages once a daemon listened")
    server.shutdown()


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--case":
        case(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/dev"], check=True)
        for name in ("connected", "later"):
            done = subprocess.run([sys.executable, __file__, "--case", name, sys.argv[2]],
                                  timeout=60)
            if done.returncode != 0:
                return 1
        return 0
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if os.geteuid() != 0:
        print("a mount namespace of the test's own needs root: skipped")
        return SKIP
    library = os.path.abspath(sys.argv[1])
    try:
        done = subprocess.run(["unshare", "--mount", "--propagation", "private",
                               sys.executable, __file__, "--inside", library], timeout=150)
    except FileNotFoundError:
        return SKIP
    return done.returncode


if __name__ == "__main__":
    sys.exit(main())
