#!/usr/bin/env python3
"""Compiles the EXAMPLE of each manual page in DOC (section 3) as printed,
and each C program (a ```c block with a main) of README.
  manual_examples.py DOC README OUTDIR COMMAND...
Each example is written, as the page renders it, to OUTDIR/PAGE.c (the
README's to OUTDIR/README-N.c); COMMAND, with every {} in it replaced by
that file's path, compiles and links it and must succeed. A page whose
EXAMPLE is not a whole program (no main) fails, as does a page without one,
and a README without a C program. Prints each result; exits 1 on any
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


def build(command, source, what):
    run = subprocess.run([part.replace("{}", source) for part in command],
                         capture_output=True, text=True, check=False)
    if run.returncode != 0:
        print("FAILED: %s does not build:\n%s%s" % (what, run.stdout, run.stderr))
        return 1
    print("ok: %s builds" % what)
    return 0


def main(argv):
    doc, readme, out, command = argv[1], argv[2], argv[3], argv[4:]
    os.makedirs(out, exist_ok=True)
    failures = 0
    programs = [block for block in re.findall(r"^```c\n(.*?)^```$",
                                              open(readme, encoding="utf-8").read(), re.M | re.S)
                if re.search(r"^int main\(", block, re.M)]
    if not programs:
        print("FAILED: %s holds no C program" % readme)
        failures += 1
    for number, code in enumerate(programs, 1):
        source = os.path.join(out, "README-%d.c" % number)
        with open(source, "w", encoding="utf-8") as file:
            file.write(code)
        failures += build(command, source, "the README's C program %d" % number)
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
        failures += build(command, source, "the EXAMPLE of %s" % name)
    return 1 if failures or not pages else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
