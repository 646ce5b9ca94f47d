#!/usr/bin/env python3
"""Holds every list of the operations written by hand to include/ZELTOurl.def.

  check_operations.py SOURCE_DIR

The export list is the one source of the operations: the build derives the
linker inputs and the manual pages to install from it, check_manual.py and
scripts/check-install read it, and the Windows host reads the release's copy.
What cannot be derived, because it spells out each operation's arguments, is
checked here: the header declares each export and nothing else; the manual
has a page for each; the Delphi unit declares each, by its own name, and
nothing else; the tests' table of operations, the Debian symbols file and
README-Windows.txt's table of ordinals list exactly the exports (the last
with the .def's ordinals); the Windows hosts call each one. Exits 1 with a
line for each disagreement.
"""
import os
import re
import sys


def read_exports(path):
    """[(name, ordinal)] of the EXPORTS section, in order."""
    exports = []
    exporting = False
    for line in open(path, encoding="utf-8"):
        line = line.split(";")[0].strip()
        if line == "EXPORTS":
            exporting = True
        elif exporting and line:
            match = re.fullmatch(r"(\w+)\s+@([0-9]+)", line)
            if not match:
                sys.exit(f"check_operations: {path}: not an export line: {line}")
            exports.append((match.group(1), int(match.group(2))))
    return exports


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")

    def text(relative):
        return open(os.path.join(source, relative), encoding="utf-8").read()

    exports = read_exports(os.path.join(source, "include", "ZELTOurl.def"))
    names = [name for name, _ in exports]
    problems = []
    if not exports:
        problems.append("include/ZELTOurl.def names no export")

    def exactly(where, found, what):
        """found lists the exports, each once, and nothing else."""
        for name in names:
            if name not in found:
                problems.append(f"{where} {what} no {name}")
        for name in sorted(set(found) - set(names)):
            problems.append(f"{where} {what} {name}, which include/ZELTOurl.def does not export")
        for name in sorted({n for n in found if found.count(n) > 1}):
            problems.append(f"{where} {what} {name} more than once")

    def calls(where, pattern):
        """Each export is called in the file, as pattern (with NAME) spells a call."""
        body = text(where)
        for name in names:
            if not re.search(pattern.replace("NAME", re.escape(name)), body):
                problems.append(f"{where} does not call {name}")

    header = text("include/ZELTOurl.h")
    exactly("include/ZELTOurl.h", re.findall(r"\bZELTOURL_CALL\s+(\w+)\s*\(", header), "declares")
    for name in names:
        page = os.path.join(source, "doc", name + ".3")
        if not os.path.exists(page):
            problems.append(f"doc/{name}.3: no manual page for {name}")
        elif not re.search(rf"^\.TH {re.escape(name)} 3\b", text(f"doc/{name}.3"), re.M):
            problems.append(f"doc/{name}.3 is not the page of {name}(3)")

    unit = text("packaging/windows/ZELTOurl.pas")
    declared = re.findall(r"^function (\w+)\(", unit, re.M)
    exactly("packaging/windows/ZELTOurl.pas", declared, "declares")
    for name in names:
        if name in declared and not re.search(rf"external ZELTOurlDll name '{name}';", unit):
            problems.append(f"packaging/windows/ZELTOurl.pas does not bind {name} to its own name")

    exactly("tests/support/operations.h",
            re.findall(r'^    \{"(\w+)", (?:true|false),', text("tests/support/operations.h"), re.M),
            "has a row for")
    symbols = text("debian/libzeltourl1.symbols")
    exactly("debian/libzeltourl1.symbols", re.findall(r"^ (\w+)@Base ", symbols, re.M), "lists")
    ordinals = re.findall(r"^  (\w+)\s+@([0-9]+)$", text("packaging/windows/README-Windows.txt"),
                          re.M)
    exactly("packaging/windows/README-Windows.txt", [name for name, _ in ordinals], "lists")
    for name, ordinal in ordinals:
        if (name, int(ordinal)) not in exports and name in names:
            problems.append(f"packaging/windows/README-Windows.txt gives {name} the ordinal "
                            f"{ordinal}, not the .def's")

    # The hosts spell out each operation's arguments; the .def cannot.
    calls("tests/windows/host.c", r'Find\("NAME"\)')
    calls("tests/windows/nocrt_host.c", r"\bNAME\(")
    calls("tests/windows/delphi_host.pas", r"\bNAME\(")

    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"every list of the operations agrees with include/ZELTOurl.def: {', '.join(names)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
