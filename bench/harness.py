#!/usr/bin/env python3
"""Side-by-side benchmarks of ZELTOurl against curl and libcurl.

Every figure is a ratio of two commands run alternately in one run, on the
same machine, server and bytes: the median wall time of each side and their
ratio, and the peak resident memory of each side (GNU time's %M). Targets are
reported as met or not met; nothing here fails on a figure.

The downloads run against two servers on loopback: the project's reference
server and Debian's nginx, started here with a generated configuration that
answers a POST to a file's location with the file, status 200 and the naming
header line.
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
GROUPS = ("download", "small-downloads", "unpack", "upload", "posts", "threads")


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
    def __init__(self, label, command, setup=None, calls=1):
        self.label, self.command, self.setup, self.calls = label, command, setup, calls
        self.times, self.peaks = [], []

    def measure(self):
        seconds, peak = run_once(self.command, self.setup)
        self.times.append(seconds)
        self.peaks.append(peak)

    @property
    def median(self):
        return statistics.median(self.times)

    @property
    def per_call(self):
        return self.median / self.calls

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
    root {root};
{locations}  }}
}}
"""


# A POST to a static file is a 405; each served file answers it with the
# file instead. nginx sends an added header under its name as written.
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
    in the foreground as a child of this process."""

    def __init__(self, binary, root, folder, names):
        self.name = "nginx"
        locations = "".join(NGINX_LOCATION.format(name=name) for name in names)
        os.makedirs(folder, exist_ok=True)
        user = "user root;\n" if os.geteuid() == 0 else ""
        for _ in range(5):
            port = free_port()
            conf = os.path.join(folder, "nginx.conf")
            with open(conf, "w") as out:
                out.write(NGINX_CONF.format(user=user, folder=folder, port=port, root=root,
                                            locations=locations))
            log = os.path.join(folder, "error.log")
            self.process = subprocess.Popen([binary, "-p", folder + "/", "-c", conf, "-e", log],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                            preexec_fn=die_with_parent)
            if self.wait_listening(port):
                self.url = f"http://127.0.0.1:{port}"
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

    def download(self, name):
        # The parameters are sent as to the reference server; nginx ignores them.
        return f"{self.url}/{name}", f"file={name}"

    def stop(self):
        stop_process(self.process)


def check_served(server, name, source, scratch):
    """A POST gets 200, the naming header line and exactly the file's bytes."""
    url, data = server.download(name)
    got, headers = os.path.join(scratch, "check.bin"), os.path.join(scratch, "check.headers")
    status = run_output(["curl", "-s", "-o", got, "-D", headers, "-w", "%{http_code}",
                         "--data", data, url])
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
    variants = parse_variants(args.variant)

    # SIGTERM and SIGHUP end the run through the finally blocks that stop the
    # servers, as SIGINT does.
    def stop(signum, _frame):
        raise SystemExit(f"stopped by signal {signum}")
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)

    build, work = os.path.abspath(args.build), os.path.abspath(args.work)
    zeltourl = os.path.join(build, "zeltourl")
    posts = os.path.join(build, "bench", "bench_posts")
    downloads = os.path.join(build, "bench", "bench_downloads")
    unpack = os.path.join(build, "bench", "bench_unpack")
    root, scratch = os.path.join(work, "root"), os.path.join(work, "scratch")
    os.makedirs(root, exist_ok=True)
    os.makedirs(scratch, exist_ok=True)
    download_size, upload_size = args.download_mib * MiB, args.upload_mib * MiB
    big, small = os.path.join(root, "big.bin"), os.path.join(root, "small.bin")
    if groups & {"download", "unpack"}:
        make_file(big, download_size)
    if "small-downloads" in groups:
        make_file(small, args.small_mib * MiB)
    upload_file = os.path.join(work, "upload.bin")
    if "upload" in groups:
        make_file(upload_file, upload_size)
    reps = args.repetitions

    rows, memory_rows, thread_rows, variant_rows = [], [], [], []
    servers = []
    try:
        servers.append(Server(os.path.join(build, "zeltourl-server"), root))
        server = servers[0]
        if groups & {"download", "small-downloads"}:
            servers.append(Nginx(args.nginx, root, os.path.join(work, "nginx"),
                                 ["big.bin", "small.bin"]))
            for each in servers:
                if "download" in groups:
                    check_served(each, "big.bin", big, scratch)
                if "small-downloads" in groups:
                    check_served(each, "small.bin", small, scratch)

        # 1. The large download against curl -s -o, on each server.
        if "download" in groups:
            out, saved = os.path.join(scratch, "out.txt"), os.path.join(scratch, "big.bin")
            curl_out = os.path.join(scratch, "curl.bin")
            for each in servers:
                url, data = each.download("big.bin")
                ours = Side("QelUrlDownloadKT", [zeltourl, "download", "--url", url, "--data",
                                                 data, "--out", out], fresh(out, saved))
                curl = Side("curl -s -o", ["curl", "-s", "-o", curl_out, "--data", data, url],
                            fresh(curl_out))
                others = [Side(label, [os.path.join(folder, "zeltourl"), "download", "--url",
                                       url, "--data", data, "--out", out], fresh(out, saved))
                          for label, folder in variants]
                alternate([ours, curl] + others, reps)
                same_file(saved, big, f"download from {each.name}")
                same_file(curl_out, big, f"curl from {each.name}")
                name = f"download {args.download_mib} MiB, {each.name}"
                rows.append((name, ours, curl, 0.75, "at most 0.75x curl"))
                memory_rows.append((name, ours))
                for side in others:
                    variant_rows.append((f"{args.download_mib} MiB, {each.name}", side, curl))
                fresh(out, saved, curl_out)()

        # 2. Many small downloads in a row. The target row: the library
        # called COUNT times in one host process against one curl process
        # making the same COUNT downloads in a row. The library opens a new
        # connection for every call, so curl is told to close each one
        # (Connection: close) rather than reuse it. For reference: a process
        # per download on both sides (zeltourl and curl, each paying the start
        # of a process and the loading of its libraries every time), and the
        # library against libcurl called directly in one process.
        if "small-downloads" in groups:
            folder = os.path.join(scratch, "small")
            os.makedirs(folder, exist_ok=True)
            out, saved = os.path.join(folder, "out.txt"), os.path.join(folder, "small.bin")
            curl_out = os.path.join(folder, "curl.bin")
            count, size = args.small_count, f"{args.small_mib} MiB"
            for each in servers:
                url, data = each.download("small.bin")
                # --overwrite: replace the file of the last run as curl -o does.
                ours = Side("zeltourl download", shell_loop(count, [
                    zeltourl, "download", "--overwrite", "--url", url, "--data", data, "--out",
                    out]), fresh(out, saved), calls=count)
                curl = Side("curl -s -o", shell_loop(count, [
                    "curl", "-s", "-o", curl_out, "--data", data, url]), fresh(curl_out),
                    calls=count)
                others = [Side(label, shell_loop(count, [
                    os.path.join(build_dir, "zeltourl"), "download", "--overwrite", "--url", url,
                    "--data", data, "--out", out]), fresh(out, saved), calls=count)
                          for label, build_dir in variants]
                library = Side("QelUrlDownloadKT", [downloads, "library", url, data, str(count),
                                                    folder], fresh(out, saved), calls=count)
                direct = Side("libcurl direct", [downloads, "direct", url, data, str(count),
                                                 folder], calls=count)
                in_a_row = ["curl"]
                for i in range(count):
                    in_a_row += (["--next"] if i else []) + [
                        "-s", "-H", "Connection: close", "-o", curl_out, "--data", data, url]
                curl_in_a_row = Side("curl, one process", in_a_row, fresh(curl_out), calls=count)
                alternate([ours, curl, library, curl_in_a_row, direct] + others, reps)
                same_file(saved, small, f"small downloads from {each.name}")
                same_file(curl_out, small, f"curl from {each.name}")
                name = f"{count} downloads of {size}, {each.name}"
                rows.append((name, library, curl_in_a_row, 1.0, "at most 1.0x curl"))
                rows.append((f"{name}, a process each", ours, curl, None,
                             "(a process per download, for reference)"))
                rows.append((f"{name}, one process", library, direct, None,
                             "(against libcurl direct, for reference)"))
                memory_rows.append((f"{name}, each process", ours))
                for side in others:
                    variant_rows.append((f"{count} x {size}, {each.name}", side, curl))
                memory_rows.append((f"{name}, one process", library))
            shutil.rmtree(folder)
        for each in servers[1:]:
            each.stop()

        # 3. The fallback of the download: a reply whose naming line is only
        # in its body is captured whole and its body then copied out of the
        # capture. Against cp and tail of the same capture.
        if "unpack" in groups:
            naming = b"Content-disposition: filename=unpacked.bin\r\n"
            headers = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                       b"Content-Length: %d\r\n\r\n" % (len(naming) + download_size))
            capture = os.path.join(work, "capture.orig")
            capture_size = len(headers) + len(naming) + download_size
            if not os.path.exists(capture) or os.path.getsize(capture) != capture_size:
                with open(capture, "wb") as target, open(big, "rb") as body:
                    target.write(headers + naming)
                    shutil.copyfileobj(body, target, 8 * MiB)
            unpack_dir = os.path.join(scratch, "unpack")
            os.makedirs(unpack_dir, exist_ok=True)
            linked = os.path.join(unpack_dir, "out.txt")

            def fresh_capture():
                # A hard link: the unpacking replaces the name, never these bytes.
                fresh(linked, os.path.join(unpack_dir, "unpacked.bin"))()
                os.link(capture, linked)

            ours = Side("copy out of the capture", [unpack, linked, str(len(headers))],
                        fresh_capture)
            cp = Side("cp", ["cp", capture, os.path.join(unpack_dir, "cp.bin")],
                      fresh(os.path.join(unpack_dir, "cp.bin")))
            tail = Side("tail -c +N", ["sh", "-c", f'tail -c +{len(headers) + 1} "{capture}" > '
                                       f'"{os.path.join(unpack_dir, "tail.bin")}"'])
            alternate([ours, cp, tail], reps)
            if os.path.getsize(os.path.join(unpack_dir, "unpacked.bin")) != capture_size - len(
                    headers):
                sys.exit("the body copied out of the capture has the wrong size")
            name = f"fallback {args.download_mib} MiB"
            rows.append((name, ours, cp, 1.0, "no slower than cp"))
            rows.append((name, ours, tail, None, "(tail, for reference)"))
            shutil.rmtree(unpack_dir)

        # 4. The multipart upload against curl -F.
        if "upload" in groups:
            inbox = os.path.join(root, "inbox")
            ours = Side("QelUrlPostDataAndFile",
                        [zeltourl, "upload", "--url", server.url + "/upload", "--data", "a=1",
                         "--field", "document", "--file", upload_file, "--out",
                         os.path.join(scratch, "receipt")], fresh(inbox))
            curl = Side("curl -F", ["curl", "-s", "-o", os.path.join(scratch, "receipt2"), "-F",
                                    "a=1", "-F", f"document=@{upload_file}",
                                    server.url + "/upload"], fresh(inbox))
            alternate([ours, curl], reps)
            rows.append((f"upload {args.upload_mib} MiB", ours, curl, 1.05, "within 1.05x curl"))
            memory_rows.append((f"upload {args.upload_mib} MiB", ours))
            fresh(inbox)()

        # 5. Small posts: the library against libcurl direct and curl per post.
        echo = server.url + "/echo"
        if "posts" in groups:
            ours = Side("QelUrlPostData", [posts, "library", echo, str(args.posts), "1", scratch],
                        calls=args.posts)
            direct = Side("libcurl direct", [posts, "direct", echo, str(args.posts), "1",
                                             scratch], calls=args.posts)
            cli = Side("curl per post", shell_loop(args.cli_posts, [
                "curl", "-s", "-o", f"{scratch}/cli", "-d", "name=value&n=42", echo]),
                calls=args.cli_posts)
            alternate([ours, direct, cli], max(1, reps // 2))
            rows.append((f"{args.posts} small posts", ours, direct, 1 / 0.95,
                         "at least 0.95x direct libcurl"))
            rows.append(("small posts, per call", ours, cli, 0.1, "at least 10x curl per post"))

        # 6. Threads: calls per second at each count.
        if "threads" in groups:
            for threads in (1, 2, 4, 8):
                rates, errors = [], 0
                for _ in range(max(1, reps // 2)):
                    words = run_output([posts, "library", echo, str(args.posts), str(threads),
                                        scratch]).split()
                    values = dict(zip(words[0::2], words[1::2]))
                    rates.append(float(values["calls_per_second"]))
                    errors += int(values["errors"])
                thread_rows.append((threads, statistics.median(rates), errors))
    finally:
        for each in servers:
            each.stop()

    write_results(args, rows, memory_rows, thread_rows, variant_rows)


def verdict(met):
    return "met" if met else "not met"


def write_results(args, rows, memory_rows, thread_rows, variant_rows):
    os.makedirs(args.results, exist_ok=True)
    command = os.environ.get("BENCH_COMMAND") or shlex.join(["bench/harness.py"] + sys.argv[1:])
    lines = ["# ZELTOurl benchmarks", "",
             f"Median of {args.repetitions} alternating runs each (small posts and threads: "
             f"{max(1, args.repetitions // 2)}), after a warm-up round; "
             f"`{os.uname().nodename}`, {time.strftime('%Y-%m-%d')}.", "",
             f"Command: `{command}`", ""]
    plot = []
    if rows:
        lines += ["| comparison | ours | median | anchor | median | ratio | ours peak | "
                  "anchor peak | target | verdict |",
                  "|---|---|---|---|---|---|---|---|---|---|"]
    for name, ours, anchor, limit, target in rows:
        ratio = ours.per_call / anchor.per_call
        unit = "ms/call" if ours.calls > 1 else "s"
        scale = 1000 if ours.calls > 1 else 1
        lines.append(
            f"| {name} | {ours.label} | {ours.per_call * scale:.3f} {unit} | {anchor.label} | "
            f"{anchor.per_call * scale:.3f} {unit} | {ratio:.2f} | {ours.peak_mib:.1f} MiB | "
            f"{anchor.peak_mib:.1f} MiB | {target} | "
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
                  "", "| download | build | median | curl -s -o | ratio | peak |",
                  "|---|---|---|---|---|---|"]
        for download, side, curl in variant_rows:
            lines.append(f"| {download} | {side.label} | {side.median:.3f} s | {curl.median:.3f} s"
                         f" | {side.median / curl.median:.2f} | {side.peak_mib:.1f} MiB |")
    if thread_rows:
        lines += ["", "| threads | calls per second | errors |", "|---|---|---|"]
        for threads, rate, errors in thread_rows:
            lines.append(f"| {threads} | {rate:.0f} | {errors} |")
        scaled = all(errors == 0 for _, _, errors in thread_rows)
        lines += ["", f"Threads scale without errors: {verdict(scaled)}."]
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
