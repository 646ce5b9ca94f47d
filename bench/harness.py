#!/usr/bin/env python3
"""Side-by-side benchmarks of ZELTOurl against curl and libcurl.

Every figure is a ratio of two commands run alternately in one run, on the
same machine, server and bytes: the median wall time of each side and their
ratio, and the peak resident memory of each side (GNU time's %M). Targets are
reported as met or not met; nothing here fails on a figure.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20


def run_once(command, setup=None):
    """Runs a command; returns (seconds, peak RSS in KiB of it and its children).

    GNU time reads the peak from wait4 of a child it forked itself: a child
    forked from this Python process would count Python's own pages."""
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


class Server:
    def __init__(self, binary, root):
        self.process = subprocess.Popen([binary, "--port", "0", "--root", root],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        line = self.process.stdout.readline()
        self.url = line.split("listening on ")[1].split()[0].rstrip("/")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="Release build folder")
    parser.add_argument("--work", required=True, help="scratch folder (several GiB)")
    parser.add_argument("--results", required=True, help="folder for the table and the plot")
    parser.add_argument("--download-mib", type=int, default=1024)
    parser.add_argument("--upload-mib", type=int, default=256)
    parser.add_argument("--posts", type=int, default=10000)
    parser.add_argument("--cli-posts", type=int, default=500,
                        help="curl processes started per run of the command-line side")
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()

    build, work = os.path.abspath(args.build), os.path.abspath(args.work)
    zeltourl = os.path.join(build, "zeltourl")
    posts = os.path.join(build, "bench", "bench_posts")
    unpack = os.path.join(build, "bench", "bench_unpack")
    root, scratch = os.path.join(work, "root"), os.path.join(work, "scratch")
    os.makedirs(root, exist_ok=True)
    os.makedirs(scratch, exist_ok=True)
    download_size, upload_size = args.download_mib * MiB, args.upload_mib * MiB
    make_file(os.path.join(root, "big.bin"), download_size)
    upload_file = os.path.join(work, "upload.bin")
    make_file(upload_file, upload_size)
    reps = args.repetitions

    server = Server(os.path.join(build, "zeltourl-server"), root)
    rows, memory_rows = [], []
    try:
        # 1. The download: capture and unpacking against curl writing the body.
        out = os.path.join(scratch, "out.txt")
        saved = os.path.join(scratch, "big.bin")
        ours = Side("QelUrlDownloadKT", [zeltourl, "download", "--url", server.url + "/download",
                                         "--data", "file=big.bin", "--out", out],
                    fresh(out, saved))
        curl = Side("curl -o", ["curl", "-s", "-o", os.path.join(scratch, "curl.bin"), "--data",
                                "file=big.bin", server.url + "/download"],
                    fresh(os.path.join(scratch, "curl.bin")))
        alternate([ours, curl], reps)
        if os.path.getsize(saved) != download_size:
            sys.exit("the downloaded file has the wrong size")
        rows.append((f"download {args.download_mib} MiB", ours, curl, 1.25, "within 1.25x curl"))
        memory_rows.append((f"download {args.download_mib} MiB", ours))
        fresh(out, saved, os.path.join(scratch, "curl.bin"))()

        # 2. The unpacking alone, against cp and tail of the same capture.
        headers = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                   b"Content-disposition: filename=unpacked.bin\r\n"
                   b"Content-Length: %d\r\n\r\n" % download_size)
        capture = os.path.join(work, "capture.orig")
        if not os.path.exists(capture) or os.path.getsize(capture) != len(headers) + download_size:
            with open(capture, "wb") as target, open(os.path.join(root, "big.bin"), "rb") as body:
                target.write(headers)
                shutil.copyfileobj(body, target, 8 * MiB)
        unpack_dir = os.path.join(scratch, "unpack")
        os.makedirs(unpack_dir, exist_ok=True)
        linked = os.path.join(unpack_dir, "out.txt")

        def fresh_capture():
            # A hard link: the unpacking replaces the name, never these bytes.
            fresh(linked, os.path.join(unpack_dir, "unpacked.bin"))()
            os.link(capture, linked)

        ours = Side("unpacking", [unpack, linked, str(len(headers))], fresh_capture)
        cp = Side("cp", ["cp", capture, os.path.join(unpack_dir, "cp.bin")],
                  fresh(os.path.join(unpack_dir, "cp.bin")))
        tail = Side("tail -c +N", ["sh", "-c", f'tail -c +{len(headers) + 1} "{capture}" > '
                                   f'"{os.path.join(unpack_dir, "tail.bin")}"'])
        alternate([ours, cp, tail], reps)
        rows.append((f"unpack {args.download_mib} MiB", ours, cp, 1.0, "no slower than cp"))
        rows.append((f"unpack {args.download_mib} MiB", ours, tail, None, "(tail, for reference)"))
        shutil.rmtree(unpack_dir)

        # 3. The multipart upload against curl -F.
        inbox = os.path.join(root, "inbox")
        ours = Side("QelUrlPostDataAndFile",
                    [zeltourl, "upload", "--url", server.url + "/upload", "--data", "a=1",
                     "--field", "document", "--file", upload_file, "--out",
                     os.path.join(scratch, "receipt")], fresh(inbox))
        curl = Side("curl -F", ["curl", "-s", "-o", os.path.join(scratch, "receipt2"), "-F",
                                "a=1", "-F", f"document=@{upload_file}", server.url + "/upload"],
                    fresh(inbox))
        alternate([ours, curl], reps)
        rows.append((f"upload {args.upload_mib} MiB", ours, curl, 1.05, "within 1.05x curl"))
        memory_rows.append((f"upload {args.upload_mib} MiB", ours))
        fresh(inbox)()

        # 4. Small posts: the library against libcurl direct and curl per post.
        echo = server.url + "/echo"
        ours = Side("QelUrlPostData", [posts, "library", echo, str(args.posts), "1", scratch],
                    calls=args.posts)
        direct = Side("libcurl direct", [posts, "direct", echo, str(args.posts), "1", scratch],
                      calls=args.posts)
        cli = Side("curl per post", ["sh", "-c", f'i=0; while [ $i -lt {args.cli_posts} ]; do '
                                     f'curl -s -o "{scratch}/cli" -d "name=value&n=42" "{echo}" '
                                     f'|| exit 1; i=$((i+1)); done'], calls=args.cli_posts)
        alternate([ours, direct, cli], max(1, reps // 2))
        rows.append((f"{args.posts} small posts", ours, direct, 1 / 0.95,
                     "at least 0.95x direct libcurl"))
        rows.append(("small posts, per call", ours, cli, 0.1, "at least 10x curl per post"))

        # 5. Threads: calls per second at each count.
        thread_rows = []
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
        server.stop()

    write_results(args, rows, memory_rows, thread_rows)


def verdict(met):
    return "met" if met else "not met"


def write_results(args, rows, memory_rows, thread_rows):
    os.makedirs(args.results, exist_ok=True)
    lines = ["# ZELTOurl benchmarks", "",
             f"Median of {args.repetitions} alternating runs each (small posts and threads: "
             f"{max(1, args.repetitions // 2)}); `{os.uname().nodename}`, "
             f"{time.strftime('%Y-%m-%d')}.", "",
             "| comparison | ours | median | anchor | median | ratio | ours peak | anchor peak "
             "| target | verdict |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    plot = []
    for name, ours, anchor, limit, target in rows:
        ratio = ours.per_call / anchor.per_call
        unit = "ms/call" if ours.calls > 1 else "s"
        scale = 1000 if ours.calls > 1 else 1
        lines.append(
            f"| {name} | {ours.label} | {ours.per_call * scale:.3f} {unit} | {anchor.label} | "
            f"{anchor.per_call * scale:.3f} {unit} | {ratio:.2f} | {ours.peak_mib:.1f} MiB | "
            f"{anchor.peak_mib:.1f} MiB | {target} | "
            f"{verdict(ratio <= limit) if limit else '-'} |")
        plot.append((f"{name} vs {anchor.label}", ratio, limit or 0))
    lines += ["", "| peak memory | ours | target | verdict |", "|---|---|---|---|"]
    for name, side in memory_rows:
        lines.append(f"| {name} | {side.peak_mib:.1f} MiB | under 16 MiB | "
                     f"{verdict(side.peak_mib < 16)} |")
    lines += ["", "| threads | calls per second | errors |", "|---|---|---|"]
    for threads, rate, errors in thread_rows:
        lines.append(f"| {threads} | {rate:.0f} | {errors} |")
    scaled = all(errors == 0 for _, _, errors in thread_rows)
    lines += ["", f"Threads scale without errors: {verdict(scaled)}.", ""]
    table = "\n".join(lines)
    print(table)
    with open(os.path.join(args.results, "results.md"), "w") as out:
        out.write(table)

    data = os.path.join(args.results, "ratios.dat")
    with open(data, "w") as out:
        for index, (label, ratio, limit) in enumerate(plot):
            out.write(f'{index} "{label}" {ratio:.4f} {limit:.4f}\n')
    png = os.path.join(args.results, "ratios.png")
    script = f"""
set terminal png size 1000,520
set output "{png}"
set title "ZELTOurl time / anchor time (lower is better); crosses: targets"
set style fill solid 0.6
set boxwidth 0.6
set yrange [0:*]
set xtics rotate by -25 font ",9"
set grid ytics
plot "{data}" using 1:3:xtic(2) with boxes title "ratio", \\
     "" using 1:($4 > 0 ? $4 : 1/0) with points pt 2 ps 3 lw 2 title "target"
"""
    if shutil.which("gnuplot"):
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
        print(f"plot: {png}")


if __name__ == "__main__":
    main()
