#!/usr/bin/env python3
"""Side-by-side benchmarks of ZELTOurl against curl, libcurl and the limit.

Every figure is a ratio of two commands run alternately in one run, on the
same machine, server and bytes: the median wall time of each side and their
ratio, and the peak resident memory of each side (GNU time's %M). Targets are
reported as met or not met; nothing here fails on a figure.

The downloads run against two servers on loopback: the project's reference
server and Debian's nginx, started here with a generated configuration that
answers a POST to a file's location with the file, status 200 and the naming
header line, over HTTP and, with a certificate of a CA made for the run, over
HTTPS. The limit of a download is bench_recv_write, a bare client that
recv()s into a 1 MiB buffer and write()s the body; the uploads also go to
bench_sink, a receiver that reads 1 MiB at a time and drops it, where the
reference server's own storing would bound every client alike.
"""
import argparse
import ctypes
import filecmp
import os
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20
GROUPS = ("download", "beside-writer", "https", "small-downloads", "unpack", "upload", "posts",
          "threads")


def die_with_parent():
    """Run in a server's child before exec: a benchmark killed outright
    takes its servers with it."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def run_once(command, setup=None):
    """Runs a command; returns (seconds, peak RSS in KiB of it and its children).

    GNU time reads the peak from wait4 of a child it forked itself: a child
    forked from this Python process would count Python's own pages. For a
    shell loop it is the largest of the processes the shell waited for."""
    if setup:
        setup()
    with tempfile.NamedTemporaryFile("r") as peak:
        start = time.perf_counter()
        process = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name] + command,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seconds = time.perf_counter() - start
        if process.returncode != 0:
            sys.exit(f"benchmark command failed: {' '.join(command)}\n"
                     f"{process.stderr.decode(errors='replace')}")
        return seconds, int(peak.read().split()[-1])


def run_output(command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


class Side:
    """A command timed in the alternation: setup runs before each run and
    check, when given, after each timed one, neither of them timed."""

    def __init__(self, label, command, setup=None, calls=1, check=None):
        self.label, self.command, self.setup, self.calls = label, command, setup, calls
        self.check = check
        self.times, self.peaks = [], []

    def measure(self):
        seconds, peak = run_once(self.command, self.setup)
        self.times.append(seconds)
        self.peaks.append(peak)
        if self.check:
            self.check()

    @property
    def median(self):
        return statistics.median(self.times)

    @property
    def per_call(self):
        return self.median / self.calls

    def spread(self, scale=1.0):
        """The median per call and the fastest and slowest run's, scaled."""
        return (f"{self.per_call * scale:.3f} ({min(self.times) / self.calls * scale:.3f}"
                f"\u2013{max(self.times) / self.calls * scale:.3f})")

    @property
    def peak_mib(self):
        return max(self.peaks) / 1024


def alternate(sides, repetitions):
    # A warm-up round fills the page cache and the connection paths for all.
    for side in sides:
        run_once(side.command, side.setup)
    for _ in range(repetitions):
        for side in sides:
            side.measure()


def stop_process(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Server:
    """The reference server, on a free port it picks itself."""

    def __init__(self, binary, root):
        self.name = "reference server"
        self.process = subprocess.Popen([binary, "--port", "0", "--root", root],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True, preexec_fn=die_with_parent)
        line = self.process.stdout.readline()
        if "listening on " not in line:
            stop_process(self.process)
            sys.exit(f"the reference server did not start: {line!r}")
        self.url = line.split("listening on ")[1].split()[0].rstrip("/")

    def download(self, name):
        """The URL and parameters that download the root's file NAME."""
        return self.url + "/download", f"file={name}"

    def stop(self):
        stop_process(self.process)


NGINX_CONF = """\
daemon off;
master_process on;
worker_processes 1;
{user}pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {folder}/client_body;
  proxy_temp_path {folder}/proxy;
  fastcgi_temp_path {folder}/fastcgi;
  uwsgi_temp_path {folder}/uwsgi;
  scgi_temp_path {folder}/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {{
    listen 127.0.0.1:{port};
{tls}    root {root};
{locations}  }}
}}
"""


# A POST to a static file is a 405; each served file answers it with the
# file instead. nginx sends an added header under its name as written.
NGINX_TLS = """\
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {certificate};
    ssl_certificate_key {key};
"""


NGINX_LOCATION = """\
    location = /{name} {{
      error_page 405 =200 $uri;
      add_header Content-disposition "filename={name}" always;
    }}
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Nginx:
    """Debian's nginx serving ROOT on a free loopback port, with its own
    prefix, configuration, pid file, logs and temporary folders in FOLDER,
    in the foreground as a child of this process; with TLS (a certificate
    and its key), also over HTTPS on a second port."""

    def __init__(self, binary, root, folder, names, tls=None):
        self.name = "nginx"
        self.https_url = None
        locations = "".join(NGINX_LOCATION.format(name=name) for name in names)
        os.makedirs(folder, exist_ok=True)
        user = "user root;\n" if os.geteuid() == 0 else ""
        for _ in range(5):
            port, tls_port = free_port(), free_port()
            listen_tls = (NGINX_TLS.format(port=tls_port, certificate=tls[0], key=tls[1])
                          if tls else "")
            conf = os.path.join(folder, "nginx.conf")
            with open(conf, "w") as out:
                out.write(NGINX_CONF.format(user=user, folder=folder, port=port, root=root,
                                            tls=listen_tls, locations=locations))
            log = os.path.join(folder, "error.log")
            self.process = subprocess.Popen([binary, "-p", folder + "/", "-c", conf, "-e", log],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                            preexec_fn=die_with_parent)
            if self.wait_listening(port) and (not tls or self.wait_listening(tls_port)):
                self.url = f"http://127.0.0.1:{port}"
                if tls:
                    self.https_url = f"https://127.0.0.1:{tls_port}"
                return
            stop_process(self.process)
            with open(log, errors="replace") as text:
                errors = text.read()
            if "Address already in use" not in errors:
                sys.exit(f"nginx did not start:\n{errors}")
        sys.exit("nginx found no free port")

    def wait_listening(self, port):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def download(self, name, https=False):
        # The parameters are sent as to the reference server; nginx ignores them.
        return f"{self.https_url if https else self.url}/{name}", f"file={name}"

    def stop(self):
        stop_process(self.process)


def check_served(server, name, source, scratch, ca=None):
    """A POST gets 200, the naming header line and exactly the file's bytes;
    with CA, over HTTPS with a certificate that CA signed."""
    url, data = server.download(name, https=True) if ca else server.download(name)
    got, headers = os.path.join(scratch, "check.bin"), os.path.join(scratch, "check.headers")
    status = run_output(["curl", "-s", "-o", got, "-D", headers, "-w", "%{http_code}",
                         "--data", data] + (["--cacert", ca] if ca else []) + [url])
    with open(headers, errors="replace") as text:
        lines = text.read().splitlines()
    if (status != "200" or f"Content-disposition: filename={name}" not in lines or
            not filecmp.cmp(got, source, shallow=False)):
        sys.exit(f"{server.name} does not serve {name} to a POST: status {status}, "
                 f"headers {lines}")
    os.remove(got)
    os.remove(headers)


def fresh(*paths):
    def setup():
        for path in paths:
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.remove(path)
    return setup


def quiet_disk(*paths):
    """A setup that leaves nothing of the other sides to write out: it
    removes every side's output, so that none of their pages is still
    waiting for the disk, and syncs the rest. Otherwise a run of the rows
    that write 1 GiB each shares the disk with the kernel writing out the
    gigabytes the runs before it left."""
    def setup():
        fresh(*paths)()
        subprocess.run(["sync"], check=True)
    return setup


def make_file(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    with open("/dev/urandom", "rb") as random, open(path, "wb") as out:
        left = size
        while left:
            block = random.read(min(left, 8 * MiB))
            out.write(block)
            left -= len(block)


def same_file(path, source, what):
    if not os.path.exists(path) or not filecmp.cmp(path, source, shallow=False):
        sys.exit(f"{what}: the downloaded file differs from the served one")


def shell_loop(count, command):
    """COUNT runs of a command, one process each, stopping at a failure."""
    return ["sh", "-c", f"i=0; while [ $i -lt {count} ]; do {shlex.join(command)} >/dev/null "
                        f"|| exit 1; i=$((i+1)); done"]


def parse_variants(values):
    variants = []
    for value in values:
        label, sep, build = value.partition("=")
        if not sep or not label or not build:
            sys.exit(f"--variant takes LABEL=BUILD_DIR, not {value!r}")
        variants.append((label, os.path.abspath(build)))
    return variants


class Sink:
    """bench_sink on a free loopback port: it reads each request's body
    1 MiB at a time and drops it."""

    def __init__(self, binary):
        self.name = "fast sink"
        self.process = subprocess.Popen([binary], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True,
                                        preexec_fn=die_with_parent)
        line = self.process.stdout.readline()
        if "listening on " not in line:
            stop_process(self.process)
            sys.exit(f"bench_sink did not start: {line!r}")
        self.url = line.split("listening on ")[1].split()[0].rstrip("/")

    def stop(self):
        stop_process(self.process)


def make_ca(folder):
    """A CA made for this run and a certificate it signs for 127.0.0.1 and
    localhost; returns (CA certificate, server certificate, server key)."""
    os.makedirs(folder, exist_ok=True)
    ca, ca_key = os.path.join(folder, "ca.crt"), os.path.join(folder, "ca.key")
    cert, key = os.path.join(folder, "server.crt"), os.path.join(folder, "server.key")
    request, extensions = os.path.join(folder, "server.csr"), os.path.join(folder, "server.ext")
    with open(extensions, "w") as out:
        out.write("basicConstraints = critical, CA:FALSE\n"
                  "keyUsage = critical, digitalSignature\n"
                  "extendedKeyUsage = serverAuth\n"
                  "subjectAltName = IP:127.0.0.1, DNS:localhost\n")
    for command in (
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj",
             "/CN=ZELTOurl bench CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
            ["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", key, "-out", request, "-subj", "/CN=127.0.0.1"],
            ["openssl", "x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key,
             "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", extensions]):
        subprocess.run(command, check=True, capture_output=True)
    return ca, cert, key


def make_store(folder, ca):
    """A copy of the system's CA store with CA added the way an administrator
    adds one: put in /usr/local/share/ca-certificates and taken in by
    update-ca-certificates, both over copies in a private mount namespace,
    so that the machine's own store is never touched. Returns FOLDER, which
    holds certs/ and local/ for with_store."""
    certs, local = os.path.join(folder, "certs"), os.path.join(folder, "local")
    for path in (certs, local):
        if os.path.exists(path):
            shutil.rmtree(path)
    subprocess.run(["cp", "-a", "/etc/ssl/certs", certs], check=True)
    subprocess.run(["cp", "-a", "/usr/local/share/ca-certificates", local], check=True)
    shutil.copyfile(ca, os.path.join(local, "zeltourl-bench-ca.crt"))
    subprocess.run(with_store(folder, ["update-ca-certificates"]), check=True,
                   capture_output=True)
    return folder


def with_store(store, command):
    """COMMAND in a mount namespace of its own in which STORE's folders are
    the system's /etc/ssl/certs and /usr/local/share/ca-certificates: the
    library, which reads no environment, and curl verify the run's CA as
    they verify any, and nothing outside the command changes."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount --bind "$0/certs" /etc/ssl/certs && '
            'mount --bind "$0/local" /usr/local/share/ca-certificates && exec "$@"',
            store] + command


class Bench:
    """What the row groups share: the programs, the folders, the files, the
    servers and the rows of the table."""

    def __init__(self, args):
        self.args, self.reps = args, args.repetitions
        self.variants = parse_variants(args.variant)
        build, self.work = os.path.abspath(args.build), os.path.abspath(args.work)
        self.build = build
        self.zeltourl = os.path.join(build, "zeltourl")
        self.posts = os.path.join(build, "bench", "bench_posts")
        self.downloads = os.path.join(build, "bench", "bench_downloads")
        self.unpack = os.path.join(build, "bench", "bench_unpack")
        self.recv_write = os.path.join(build, "bench", "bench_recv_write")
        self.sink = os.path.join(build, "bench", "bench_sink")
        self.tls_post = os.path.join(build, "bench", "bench_tls_post")
        self.write_loop = os.path.join(build, "bench", "bench_write_loop")
        self.root, self.scratch = os.path.join(self.work, "root"), os.path.join(self.work,
                                                                                "scratch")
        os.makedirs(self.root, exist_ok=True)
        os.makedirs(self.scratch, exist_ok=True)
        self.download_size = args.download_mib * MiB
        self.upload_size = args.upload_mib * MiB
        self.big, self.small = os.path.join(self.root, "big.bin"), os.path.join(self.root,
                                                                                "small.bin")
        self.tiny = os.path.join(self.root, "tiny.bin")
        self.upload_file = os.path.join(self.work, "upload.bin")
        self.server, self.nginx = None, None
        self.ca, self.store = None, None
        self.rows, self.memory_rows, self.thread_rows, self.variant_rows = [], [], [], []
        self.notes = []

    def zeltourl_download(self, url, data, out, saved, program=None):
        return Side("zeltourl download", [program or self.zeltourl, "download", "--url", url,
                                          "--data", data, "--out", out], fresh(out, saved))

    def zeltourl_upload(self, url, receipt):
        return Side("zeltourl upload", [self.zeltourl, "upload", "--url", url, "--data", "a=1",
                                        "--field", "document", "--file", self.upload_file,
                                        "--out", receipt])

    def curl_upload(self, url, receipt):
        return Side("curl -F", ["curl", "-s", "-o", receipt, "-F", "a=1", "-F",
                                f"document=@{self.upload_file}", url])


def download_rows(bench, servers):
    """The large download against curl -s -o and against the recv()+write()
    limit, on each server; builds given with --variant in the same
    alternation."""
    args, scratch = bench.args, bench.scratch
    out, saved = os.path.join(scratch, "out.txt"), os.path.join(scratch, "big.bin")
    curl_out, limit_out = os.path.join(scratch, "curl.bin"), os.path.join(scratch, "limit.bin")
    for each in servers:
        url, data = each.download("big.bin")
        ours = bench.zeltourl_download(url, data, out, saved)
        curl = Side("curl -s -o", ["curl", "-s", "-o", curl_out, "--data", data, url],
                    fresh(curl_out))
        limit = Side("recv()+write()", [bench.recv_write, url, data, limit_out], fresh(limit_out))
        others = []
        for label, folder in bench.variants:
            other = bench.zeltourl_download(url, data, out, saved,
                                            os.path.join(folder, "zeltourl"))
            other.label = label
            others.append(other)
        # Each run on a quiet disk; the next run's setup removes what this
        # one wrote, so each is checked at once.
        for side, path in [(ours, saved), (curl, curl_out), (limit, limit_out)] + [
                (other, saved) for other in others]:
            side.setup = quiet_disk(out, saved, curl_out, limit_out)
            side.check = (lambda path=path, label=side.label:
                          same_file(path, bench.big, f"{label} from {each.name}"))
        alternate([ours, curl, limit] + others, bench.reps)
        name = f"download {args.download_mib} MiB, {each.name}"
        bench.rows.append((name, ours, curl, 0.75, "at most 0.75x curl"))
        bench.rows.append((f"{name}, against the limit", ours, limit, 1.15,
                           "at most 1.15x recv()+write()"))
        bench.memory_rows.append((name, ours))
        for side in others:
            bench.variant_rows.append((f"{args.download_mib} MiB, {each.name}", side, curl))
        fresh(out, saved, curl_out, limit_out)()


class Writer:
    """Another process writing to the same disk all along: dd of 8000 MiB
    of zeros into a file in FOLDER, again and again, until stop(), which
    also removes its file."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "writer.big")
        self.process = None

    def keep_running(self):
        if self.process is None or self.process.poll() is not None:
            self.process = subprocess.Popen(
                ["sh", "-c", f'while dd if=/dev/zero of="$0" bs=1M count=8000 2>/dev/null; '
                             f'do :; done', self.path],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                preexec_fn=die_with_parent)
            time.sleep(2)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            # The loop and the dd it runs.
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait()
        if os.path.exists(self.path):
            os.remove(self.path)


def beside_writer_rows(bench):
    """The large download from nginx while another process writes to the
    same disk, against the recv()+write() client in the same rounds; and
    the plain write loop that shows the machine's own behaviour, with
    writes of 1 MiB and 256 KiB, beside the writer and on a quiet disk."""
    args, scratch = bench.args, bench.scratch
    out, saved = os.path.join(scratch, "out.txt"), os.path.join(scratch, "big.bin")
    limit_out = os.path.join(scratch, "limit.bin")
    loop_out = os.path.join(scratch, "loop.bin")
    url, data = bench.nginx.download("big.bin")
    writer = Writer(bench.work)

    def beside(*paths):
        def setup():
            fresh(*paths)()
            writer.keep_running()
        return setup
    mib = args.download_mib
    try:
        ours = bench.zeltourl_download(url, data, out, saved)
        ours.setup = beside(out, saved)
        limit = Side("recv()+write()", [bench.recv_write, url, data, limit_out],
                     beside(limit_out))
        others = []
        for label, folder in bench.variants:
            other = bench.zeltourl_download(url, data, out, saved,
                                            os.path.join(folder, "zeltourl"))
            other.label, other.setup = label, beside(out, saved)
            others.append(other)
        loops = [Side(f"write() of {kib} KiB", [bench.write_loop, loop_out, str(mib), str(kib)],
                      beside(loop_out)) for kib in (1024, 256)]
        alternate([ours, limit] + others + loops, bench.reps)
        same_file(saved, bench.big, "download from nginx beside a writer")
        same_file(limit_out, bench.big, "bench_recv_write from nginx beside a writer")
    finally:
        writer.stop()
    name = f"download {mib} MiB, nginx, beside another writer"
    bench.rows.append((name, ours, limit, 1.3, "at most 1.3x recv()+write()"))
    for side in others:
        bench.variant_rows.append((f"{mib} MiB, nginx, beside another writer", side, limit))
    fresh(out, saved, limit_out, loop_out)()
    subprocess.run(["sync"], check=True)
    quiet = [Side(f"write() of {kib} KiB", [bench.write_loop, loop_out, str(mib), str(kib)],
                  quiet_disk(loop_out)) for kib in (1024, 256)]
    alternate(quiet, bench.reps)
    fresh(loop_out)()
    bench.rows.append((f"write loop {mib} MiB, beside another writer", loops[0], loops[1], None,
                       "(the machine: 1 MiB writes against 256 KiB)"))
    bench.rows.append((f"write loop {mib} MiB, quiet disk", quiet[0], quiet[1], None,
                       "(the machine: 1 MiB writes against 256 KiB)"))


def https_rows(bench):
    """The large download from nginx over HTTPS, against curl -s -o. Both
    sides run in a mount namespace of their own whose system CA store also
    holds the run's CA, and both verify nginx's certificate as they verify
    any. Then small posts over HTTPS, each a call on a new connection,
    against a bare OpenSSL client that makes the same posts with a new TLS
    context each and verifies against the same store."""
    args, scratch = bench.args, bench.scratch
    out, saved = os.path.join(scratch, "out.txt"), os.path.join(scratch, "big.bin")
    curl_out = os.path.join(scratch, "curl.bin")
    url, data = bench.nginx.download("big.bin", https=True)
    def inside(command):
        return with_store(bench.store, command)
    ours = Side("zeltourl download", inside([bench.zeltourl, "download", "--url", url, "--data",
                                             data, "--out", out]), fresh(out, saved))
    curl = Side("curl -s -o", inside(["curl", "-s", "-o", curl_out, "--data", data, url]),
                fresh(curl_out))
    alternate([ours, curl], bench.reps)
    same_file(saved, bench.big, "download from nginx over HTTPS")
    same_file(curl_out, bench.big, "curl from nginx over HTTPS")
    name = f"download {args.download_mib} MiB, nginx, HTTPS"
    bench.rows.append((name, ours, curl, None, "(stated: curl takes {inverse:.2f}x ours)"))
    bench.memory_rows.append((name, ours))
    fresh(out, saved, curl_out)()

    count, size = args.https_posts, args.https_post_bytes
    url, _ = bench.nginx.download("tiny.bin", https=True)
    ours = Side("QelUrlPostData", inside([bench.posts, "library", url, str(count), "1", scratch,
                                          str(size)]), calls=count)
    bare = Side("bare OpenSSL client", inside([bench.tls_post, url, str(count), str(size),
                                               os.path.join(scratch, "tls-reply")]),
                calls=count)
    direct = Side("libcurl direct", inside([bench.posts, "direct", url, str(count), "1", scratch,
                                            str(size)]), calls=count)
    alternate([ours, bare, direct], bench.reps)
    name = f"{count} HTTPS posts of {size} bytes, nginx"
    bench.rows.append((name, ours, bare, 2.0, "at most 2x the bare OpenSSL client"))
    bench.rows.append((name, ours, direct, None,
                       "(libcurl direct, reading its bundle, for reference)"))


def system_calls(command, folder):
    """The system calls of one run of a command, its children's too, and
    how many of them failed, as strace -c counts them."""
    summary = os.path.join(folder, "strace.txt")
    subprocess.run(["strace", "-f", "-c", "-o", summary] + command, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(summary) as lines:
        total = [line.split() for line in lines if line.rstrip().endswith(" total")][-1]
    os.remove(summary)
    return int(total[3]), int(total[4]) if len(total) == 6 else 0


def small_download_rows(bench, servers):
    """Many small downloads in a row. The target row: the library called
    COUNT times in one host process against one curl process making the same
    COUNT downloads in a row. The library opens a new connection for every
    call, so curl is told to close each one (Connection: close) rather than
    reuse it. For reference: a process per download on both sides (zeltourl
    and curl, each paying the start of a process and the loading of its
    libraries every time), and the library against libcurl called directly
    in one process."""
    args = bench.args
    folder = os.path.join(bench.scratch, "small")
    os.makedirs(folder, exist_ok=True)
    out, saved = os.path.join(folder, "out.txt"), os.path.join(folder, "small.bin")
    curl_out = os.path.join(folder, "curl.bin")
    count, size = args.small_count, f"{args.small_mib} MiB"
    for each in servers:
        url, data = each.download("small.bin")
        # --overwrite: replace the file of the last run as curl -o does.
        ours = Side("zeltourl download", shell_loop(count, [
            bench.zeltourl, "download", "--overwrite", "--url", url, "--data", data, "--out",
            out]), fresh(out, saved), calls=count)
        curl = Side("curl -s -o", shell_loop(count, [
            "curl", "-s", "-o", curl_out, "--data", data, url]), fresh(curl_out), calls=count)
        others = [Side(label, shell_loop(count, [
            os.path.join(build_dir, "zeltourl"), "download", "--overwrite", "--url", url,
            "--data", data, "--out", out]), fresh(out, saved), calls=count)
                  for label, build_dir in bench.variants]
        library = Side("QelUrlDownloadKT", [bench.downloads, "library", url, data, str(count),
                                            folder], fresh(out, saved), calls=count)
        direct = Side("libcurl direct", [bench.downloads, "direct", url, data, str(count),
                                         folder], calls=count)
        in_a_row = ["curl"]
        for i in range(count):
            in_a_row += (["--next"] if i else []) + [
                "-s", "-H", "Connection: close", "-o", curl_out, "--data", data, url]
        curl_in_a_row = Side("curl, one process", in_a_row, fresh(curl_out), calls=count)
        alternate([ours, curl, library, curl_in_a_row, direct] + others, bench.reps)
        same_file(saved, bench.small, f"small downloads from {each.name}")
        same_file(curl_out, bench.small, f"curl from {each.name}")
        # One process of each, counted, where no syslog daemon may listen.
        log = "/dev/log exists" if os.path.exists("/dev/log") else "no /dev/log"
        counts = [system_calls(command, folder) for command in (
            [bench.zeltourl, "download", "--overwrite", "--url", url, "--data", data, "--out", out],
            ["curl", "-s", "-o", curl_out, "--data", data, url])]
        bench.notes.append(f"System calls of one download of {size} from {each.name}, a process "
                           f"({log}): zeltourl download {counts[0][0]} ({counts[0][1]} failed), "
                           f"curl -s -o {counts[1][0]} ({counts[1][1]} failed).")
        name = f"{count} downloads of {size}, {each.name}"
        bench.rows.append((name, library, curl_in_a_row, 1.0, "at most 1.0x curl"))
        bench.rows.append((f"{name}, a process each", ours, curl, 1.0,
                           "at most 1.0x curl, a process per download"))
        bench.rows.append((f"{name}, one process", library, direct, None,
                           "(against libcurl direct, for reference)"))
        bench.memory_rows.append((f"{name}, each process", ours))
        for side in others:
            bench.variant_rows.append((f"{count} x {size}, {each.name}", side, curl))
        bench.memory_rows.append((f"{name}, one process", library))
    shutil.rmtree(folder)


def unpack_rows(bench):
    """The fallback of the download: a reply whose naming line is only in
    its body is captured whole, its body then copied out of the capture and
    the capture replaced by the copy's path. The anchor does the same work
    with cp: it copies the capture and then writes the copy's path over it.
    Emptying a capture frees its blocks, which costs as much as the copy
    itself on a disk mounted with online discard; cp alone, which frees
    nothing, and tail, then emptying the capture, for reference. Every run
    starts from the same state: its own fresh copy of the capture, written
    out, and nothing else of the runs before it left to write out."""
    naming = b"Content-disposition: filename=unpacked.bin\r\n"
    headers = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
               b"Content-Length: %d\r\n\r\n" % (len(naming) + bench.download_size))
    capture = os.path.join(bench.work, "capture.orig")
    capture_size = len(headers) + len(naming) + bench.download_size
    if not os.path.exists(capture) or os.path.getsize(capture) != capture_size:
        with open(capture, "wb") as target, open(bench.big, "rb") as body:
            target.write(headers + naming)
            shutil.copyfileobj(body, target, 8 * MiB)
    unpack_dir = os.path.join(bench.scratch, "unpack")
    os.makedirs(unpack_dir, exist_ok=True)
    captured = os.path.join(unpack_dir, "out.txt")
    unpacked, cp_out, tail_out = (os.path.join(unpack_dir, name)
                                  for name in ("unpacked.bin", "cp.bin", "tail.bin"))

    def fresh_capture():
        # A copy, outside the time measured: the capture is emptied, so a
        # link would lose the original's bytes. On the disk before the time
        # starts, as the files of the other rows are: otherwise the copy
        # competes with the capture's own write-out.
        fresh(captured, unpacked, cp_out, tail_out)()
        shutil.copyfile(capture, captured)
        subprocess.run(["sync"], check=True)

    def copied(path, size, what, path_in_capture=True):
        def check():
            if not os.path.exists(path) or os.path.getsize(path) != size:
                sys.exit(f"{what}: the copy has the wrong size")
            with open(captured, "rb") as text:
                held = text.read(4096)
            if path_in_capture and not held.endswith(os.path.basename(path).encode()):
                sys.exit(f"{what}: the capture does not hold the copy's path: {held[:200]!r}")
        return check

    def then_emptied(command, out):
        # The copy's path over the capture, as the fallback writes it.
        return ["sh", "-c", command + ' && printf %s "$2" > "$1"', "sh", captured, out]

    body_size = capture_size - len(headers)
    ours = Side("copy out of the capture", [bench.unpack, captured, str(len(headers))],
                fresh_capture, check=copied(unpacked, body_size, "the fallback"))
    cp = Side("cp, then the capture emptied", then_emptied('cp -- "$1" "$2"', cp_out),
              fresh_capture, check=copied(cp_out, capture_size, "cp"))
    cp_alone = Side("cp", ["cp", captured, cp_out], fresh_capture,
                    check=copied(cp_out, capture_size, "cp alone", path_in_capture=False))
    tail = Side("tail -c +N, then the capture emptied",
                then_emptied(f'tail -c +{len(headers) + 1} -- "$1" > "$2"', tail_out),
                fresh_capture, check=copied(tail_out, body_size, "tail"))
    alternate([ours, cp, cp_alone, tail], bench.reps)
    name = f"fallback {bench.args.download_mib} MiB"
    bench.rows.append((name, ours, cp, 1.0, "no slower than cp doing the same"))
    bench.rows.append((name, ours, cp_alone, None,
                       "(cp alone, which frees no blocks, for reference)"))
    bench.rows.append((name, ours, tail, None, "(tail, for reference)"))
    shutil.rmtree(unpack_dir)


def upload_rows(bench):
    """The multipart upload against curl -F: into the reference server, which
    stores it, and into bench_sink, which drops it 1 MiB at a time."""
    mib = bench.args.upload_mib
    inbox = os.path.join(bench.root, "inbox")
    receipt, curl_receipt = os.path.join(bench.scratch, "receipt"), os.path.join(bench.scratch,
                                                                                 "receipt2")
    ours = bench.zeltourl_upload(bench.server.url + "/upload", receipt)
    curl = bench.curl_upload(bench.server.url + "/upload", curl_receipt)
    ours.setup = curl.setup = fresh(inbox)
    alternate([ours, curl], bench.reps)
    name = f"upload {mib} MiB, reference server"
    bench.rows.append((name, ours, curl, 1.05, "within 1.05x curl"))
    bench.memory_rows.append((name, ours))
    fresh(inbox)()

    sink = Sink(bench.sink)
    try:
        ours = bench.zeltourl_upload(sink.url + "/upload", receipt)
        curl = bench.curl_upload(sink.url + "/upload", curl_receipt)
        alternate([ours, curl], bench.reps)
    finally:
        sink.stop()
    for path in (receipt, curl_receipt):
        with open(path, errors="replace") as text:
            words = text.read().split()
        if len(words) != 2 or words[0] != "received" or int(words[1]) <= bench.upload_size:
            sys.exit(f"the fast sink did not receive the whole upload: {words}")
    name = f"upload {mib} MiB, fast sink"
    bench.rows.append((name, ours, curl, 0.75, "at most 0.75x curl"))
    bench.memory_rows.append((name, ours))


def post_rows(bench):
    """Small posts: the library against libcurl direct and curl per post."""
    args, scratch, echo = bench.args, bench.scratch, bench.server.url + "/echo"
    ours = Side("QelUrlPostData", [bench.posts, "library", echo, str(args.posts), "1", scratch],
                calls=args.posts)
    direct = Side("libcurl direct", [bench.posts, "direct", echo, str(args.posts), "1",
                                     scratch], calls=args.posts)
    cli = Side("curl per post", shell_loop(args.cli_posts, [
        "curl", "-s", "-o", f"{scratch}/cli", "-d", "name=value&n=42", echo]),
        calls=args.cli_posts)
    alternate([ours, direct, cli], max(1, bench.reps // 2))
    bench.rows.append((f"{args.posts} small posts", ours, direct, 1 / 0.95,
                       "at least 0.95x direct libcurl"))
    bench.rows.append(("small posts, per call", ours, cli, 0.1, "at least 10x curl per post"))


def thread_rows(bench):
    """Threads: calls per second at each count."""
    echo = bench.server.url + "/echo"
    for threads in (1, 2, 4, 8):
        rates, errors = [], 0
        for _ in range(max(1, bench.reps // 2)):
            words = run_output([bench.posts, "library", echo, str(bench.args.posts),
                                str(threads), bench.scratch]).split()
            values = dict(zip(words[0::2], words[1::2]))
            rates.append(float(values["calls_per_second"]))
            errors += int(values["errors"])
        bench.thread_rows.append((threads, statistics.median(rates), errors))


def https_possible(bench):
    """Whether a command may run with its own CA store: a mount namespace
    of its own needs root. Why not, otherwise."""
    if os.geteuid() != 0:
        return "it needs root, for a mount namespace of its own"
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return f"no mount namespace of its own: {probe.stderr.strip()}"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="Release build folder")
    parser.add_argument("--work", required=True, help="scratch folder (several GiB)")
    parser.add_argument("--results", required=True, help="folder for the table and the plot")
    parser.add_argument("--download-mib", type=int, default=1024)
    parser.add_argument("--small-mib", type=int, default=1,
                        help="size of each download of the many-downloads rows")
    parser.add_argument("--small-count", type=int, default=200,
                        help="downloads in a row in the many-downloads rows")
    parser.add_argument("--upload-mib", type=int, default=256)
    parser.add_argument("--posts", type=int, default=10000)
    parser.add_argument("--cli-posts", type=int, default=500,
                        help="curl processes started per run of the command-line side")
    parser.add_argument("--https-posts", type=int, default=200,
                        help="HTTPS posts per run of the small HTTPS rows")
    parser.add_argument("--https-post-bytes", type=int, default=1024)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--rows", default=",".join(GROUPS),
                        help="comma-separated groups to run: " + ", ".join(GROUPS))
    parser.add_argument("--variant", action="append", default=[], metavar="LABEL=BUILD_DIR",
                        help="another build whose zeltourl joins the download rows")
    parser.add_argument("--nginx", default="/usr/sbin/nginx", help="the nginx binary")
    parser.add_argument("--no-plot", action="store_true")
    args = parser.parse_args()
    groups = set(args.rows.split(","))
    if not groups <= set(GROUPS):
        sys.exit(f"unknown row groups: {', '.join(sorted(groups - set(GROUPS)))}")

    # SIGTERM and SIGHUP end the run through the finally blocks that stop the
    # servers, as SIGINT does.
    def stop(signum, _frame):
        raise SystemExit(f"stopped by signal {signum}")
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)

    bench = Bench(args)
    if groups & {"download", "beside-writer", "https", "unpack"}:
        make_file(bench.big, bench.download_size)
    if "small-downloads" in groups:
        make_file(bench.small, args.small_mib * MiB)
    if "https" in groups:
        make_file(bench.tiny, 1024)
    if "upload" in groups:
        make_file(bench.upload_file, bench.upload_size)
    tls = None
    if "https" in groups:
        ca, cert, key = make_ca(os.path.join(bench.work, "tls"))
        bench.ca, tls = ca, (cert, key)
        why_not = https_possible(bench)
        if why_not:
            groups.discard("https")
            bench.notes.append(f"The HTTPS rows did not run: {why_not}.")
        else:
            bench.store = make_store(os.path.join(bench.work, "tls"), ca)

    try:
        bench.server = Server(os.path.join(bench.build, "zeltourl-server"), bench.root)
        servers = [bench.server]
        if groups & {"download", "beside-writer", "small-downloads", "https"}:
            bench.nginx = Nginx(args.nginx, bench.root, os.path.join(bench.work, "nginx"),
                                ["big.bin", "small.bin", "tiny.bin"],
                                tls if "https" in groups else None)
            servers.append(bench.nginx)
            for each in servers:
                if groups & {"download", "beside-writer", "https"}:
                    check_served(each, "big.bin", bench.big, bench.scratch)
                if "small-downloads" in groups:
                    check_served(each, "small.bin", bench.small, bench.scratch)
            if "https" in groups:
                check_served(bench.nginx, "big.bin", bench.big, bench.scratch, ca=bench.ca)
        if "download" in groups:
            download_rows(bench, servers)
        if "beside-writer" in groups:
            beside_writer_rows(bench)
        if "https" in groups:
            https_rows(bench)
        if "small-downloads" in groups:
            small_download_rows(bench, servers)
        if bench.nginx:
            bench.nginx.stop()
        if "unpack" in groups:
            unpack_rows(bench)
        if "upload" in groups:
            upload_rows(bench)
        if "posts" in groups:
            post_rows(bench)
        if "threads" in groups:
            thread_rows(bench)
    finally:
        for each in (bench.server, bench.nginx):
            if each:
                each.stop()

    write_results(args, bench.rows, bench.memory_rows, bench.thread_rows, bench.variant_rows,
                  bench.notes)


def verdict(met):
    return "met" if met else "not met"


def write_results(args, rows, memory_rows, thread_rows, variant_rows, notes):
    os.makedirs(args.results, exist_ok=True)
    command = os.environ.get("BENCH_COMMAND") or shlex.join(["bench/harness.py"] + sys.argv[1:])
    lines = ["# ZELTOurl benchmarks", "",
             f"Median of {args.repetitions} alternating runs each (small posts and threads: "
             f"{max(1, args.repetitions // 2)}), after a warm-up round; "
             f"`{os.uname().nodename}`, {time.strftime('%Y-%m-%d')}.", "",
             f"Command: `{command}`", ""]
    plot = []
    if rows:
        lines += ["| comparison | ours | median (min\u2013max) | anchor | median (min\u2013max) | "
                  "ratio | ours peak | anchor peak | target | verdict |",
                  "|---|---|---|---|---|---|---|---|---|---|"]
    for name, ours, anchor, limit, target in rows:
        ratio = ours.per_call / anchor.per_call
        unit = "ms/call" if ours.calls > 1 else "s"
        scale = 1000 if ours.calls > 1 else 1
        lines.append(
            f"| {name} | {ours.label} | {ours.spread(scale)} {unit} | {anchor.label} | "
            f"{anchor.spread(scale)} {unit} | {ratio:.2f} | {ours.peak_mib:.1f} MiB | "
            f"{anchor.peak_mib:.1f} MiB | {target.format(inverse=1 / ratio)} | "
            f"{verdict(ratio <= limit) if limit else '-'} |")
        if limit:
            plot.append((f"{name} vs {anchor.label}", ratio, limit))
    if memory_rows:
        lines += ["", "| peak memory | ours | target | verdict |", "|---|---|---|---|"]
        for name, side in memory_rows:
            lines.append(f"| {name} | {side.peak_mib:.1f} MiB | under 16 MiB | "
                         f"{verdict(side.peak_mib < 16)} |")
    if variant_rows:
        lines += ["", "Builds of the download, each in the same alternation as the rows above:",
                  "", "| download | build | median (min\u2013max) | anchor | median (min\u2013max) | "
                  "ratio | peak |", "|---|---|---|---|---|---|---|"]
        for download, side, anchor in variant_rows:
            unit = "ms/call" if side.calls > 1 else "s"
            scale = 1000 if side.calls > 1 else 1
            lines.append(f"| {download} | {side.label} | {side.spread(scale)} {unit} | "
                         f"{anchor.label} | {anchor.spread(scale)} {unit} | "
                         f"{side.per_call / anchor.per_call:.2f} | {side.peak_mib:.1f} MiB |")
    if thread_rows:
        lines += ["", "| threads | calls per second | errors |", "|---|---|---|"]
        for threads, rate, errors in thread_rows:
            lines.append(f"| {threads} | {rate:.0f} | {errors} |")
        scaled = all(errors == 0 for _, _, errors in thread_rows)
        lines += ["", f"Threads scale without errors: {verdict(scaled)}."]
    if notes:
        lines += [""] + notes
    lines.append("")
    table = "\n".join(lines)
    print(table)
    with open(os.path.join(args.results, "results.md"), "w") as out:
        out.write(table)
    if args.no_plot or not plot:
        return

    data = os.path.join(args.results, "ratios.dat")
    with open(data, "w") as out:
        for index, (label, ratio, limit) in enumerate(plot):
            out.write(f'{index} "{label}" {ratio:.4f} {limit:.4f}\n')
    png = os.path.join(args.results, "ratios.png")
    script = f"""
set terminal png size 1200,560
set output "{png}"
set title "ZELTOurl time / anchor time (lower is better); crosses: targets"
set style fill solid 0.6
set boxwidth 0.6
set yrange [0:*]
set bmargin 12
set lmargin 28
set xtics rotate by 30 right font ",9"
set grid ytics
plot "{data}" using 1:3:xtic(2) with boxes title "ratio", \\
     "" using 1:($4 > 0 ? $4 : 1/0) with points pt 2 ps 3 lw 2 title "target"
"""
    if shutil.which("gnuplot"):
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
        print(f"plot: {png}")


if __name__ == "__main__":
    main()
