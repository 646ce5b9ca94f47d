#!/usr/bin/env python3
"""Compiles the EXAMPLE of each manual page in DOC (section 3) as printed.
  manual_examples.py DOC OUTDIR COMMAND...
Each example is written, as the page renders it, to OUTDIR/PAGE.c; COMMAND,
with every {} in it replaced by that file's path, compiles and links it and
must succeed. A page whose EXAMPLE is not a whole program (no main) fails,
as does a page without one. Prints each page's result; exits 1 on any
failure."""
import os
import re
import subprocess
import sys

# The troff escapes the examples use, as man renders them.
ESCAPES = [("\\e", "\\"), ("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\(ga", "`"),
           ("\\(ti", "~"), ("\\(ha", "^"), ("\\&", ""), ("\\|", ""), ("\\^", "")]


def example(page_text):
    match = re.search(r"^\.SH EXAMPLES?\n(?:.*?\n)*?\.nf\n(.*?)^\.fi$", page_text, re.M | re.S)
    if not match:
        return None
    code = []
    for line in match.group(1).splitlines():
        if line.startswith(".") or line.startswith("'"):
            continue  # a request inside the block (.ft, .sp), not code
        for escape, text in ESCAPES:
            line = line.replace(escape, text)
        if "\\" in line.replace("\\n", "").replace("\\0", "").replace("\\\\", ""):
            return "a troff escape this check does not know: " + line
        code.append(line)
    return "\n".join(code) + "\n"


def main(argv):
    doc, out, command = argv[1], argv[2], argv[3:]
    os.makedirs(out, exist_ok=True)
    failures = 0
    pages = sorted(name for name in os.listdir(doc) if name.endswith(".3"))
    for name in pages:
        code = example(open(os.path.join(doc, name), encoding="utf-8").read())
        if code is None or code.startswith("a troff escape"):
            print("FAILED: %s: %s" % (name, code or "no EXAMPLE"))
            failures += 1
            continue
        if not re.search(r"^int main\(", code, re.M):
            print("FAILED: %s: its EXAMPLE is not a whole program" % name)
            failures += 1
            continue
        source = os.path.join(out, name[:-2] + ".c")
        with open(source, "w", encoding="utf-8") as file:
            file.write(code)
        run = subprocess.run([part.replace("{}", source) for part in command],
                             capture_output=True, text=True, check=False)
        if run.returncode != 0:
            print("FAILED: %s: its EXAMPLE does not build:\n%s%s" % (name, run.stdout, run.stderr))
            failures += 1
        else:
            print("ok: %s: its EXAMPLE builds" % name)
    return 1 if failures or not pages else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
