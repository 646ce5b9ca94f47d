#!/usr/bin/env python3
"""Checks the library's manual pages against the README and the headers.

  check_manual.py SOURCE_DIR

Each page in doc/ renders without a groff warning. The operations are those
include/ZELTOurl.def exports. The RETURN VALUE list of each operation's page,
and of libzeltourl(3), names each code as the headers do (ZELTOURL_FILE_ERROR
in ZELTOurl.h, CURLE_* in libcurl's curl.h), and lists no code that
libzeltourl(3) does not. Every result of the README's table of results is in
libzeltourl(3) and in the page of each operation it concerns: a result whose
meaning speaks of the attachment concerns the operations that send a file
(marked so in the tests' table of operations), any other every operation.
The README's table ends with its row for any other libcurl code. Exits 1
with a line for each disagreement.
"""
import os
import re
import subprocess
import sys

SHARED = "libzeltourl"


def exported_operations(source):
    """The operations include/ZELTOurl.def exports, in its order."""
    names = []
    exporting = False
    for line in open(os.path.join(source, "include", "ZELTOurl.def"), encoding="utf-8"):
        line = line.split(";")[0].strip()
        if line == "EXPORTS":
            exporting = True
        elif exporting and line:
            names.append(line.split()[0])
    return names


def attaching_operations(source):
    """The operations that send a file, as the tests' table of operations
    (tests/support/operations.h) marks them."""
    table = open(os.path.join(source, "tests", "support", "operations.h"), encoding="utf-8").read()
    return [name for name, attaches in re.findall(r'^    \{"(\w+)", (true|false),', table, re.M)
            if attaches == "true"]


def curl_codes():
    """CURLcode names by value, counted through curl.h's enum as C does."""
    include = subprocess.run(["pkg-config", "--variable=includedir", "libcurl"],
                             capture_output=True, text=True).stdout.strip() or "/usr/include"
    candidates = [os.path.join(include, "curl", "curl.h")]
    candidates += [os.path.join("/usr/include", d, "curl", "curl.h")
                   for d in sorted(os.listdir("/usr/include")) if "-linux-" in d]
    header = next((c for c in candidates if os.path.exists(c)), None)
    if header is None:
        sys.exit("check_manual: no curl/curl.h found")
    text = open(header, encoding="utf-8").read()
    body = text[text.index("CURLE_OK = 0,"):text.index("CURL_LAST")]
    body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
    codes = {}
    for value, name in enumerate(re.findall(r"\b(CURLE_[A-Z0-9_]+)\s*(?:=\s*0\s*)?,", body)):
        codes[value] = name
    return codes


def page_results(path):
    """The (code, name) pairs of a page's RETURN VALUE section, in order."""
    if not os.path.exists(path):
        return None
    text = open(path, encoding="utf-8").read()
    section = re.search(r"^\.SH RETURN VALUE\n(.*?)(?=^\.SH )", text, re.S | re.M)
    if not section:
        return None
    return [(int(code.replace("\\-", "-")), name) for code, name in
            re.findall(r'^\.TP\n\.BR (\\?-?[0-9]+) " \(([A-Z0-9_]+)\)"$', section.group(1), re.M)]


def readme_results(path):
    """The (code, name, meaning) rows of the README's "### Results" table, and its last row."""
    text = open(path, encoding="utf-8").read()
    section = re.search(r"^### Results\n(.*?)(?=^#)", text, re.S | re.M)
    if not section:
        return None, ""
    rows = [line for line in section.group(1).splitlines() if line.startswith("|")][2:]
    results = []
    for row in rows:
        match = re.match(r"\| `(-?[0-9]+)`(?: \(`([A-Z0-9_]+)`\))? \|([^|]*)\|", row)
        if match:
            results.append((int(match.group(1)), match.group(2) or "CURLE_OK", match.group(3)))
    return results, rows[-1] if rows else ""


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    problems = []
    operations = exported_operations(source)
    if not operations:
        problems.append("include/ZELTOurl.def names no operation")
    attaching = attaching_operations(source)
    names = curl_codes()
    header = open(os.path.join(source, "include", "ZELTOurl.h"), encoding="utf-8").read()
    file_error = re.search(r"#define ZELTOURL_FILE_ERROR \((-[0-9]+)\)", header)
    names[int(file_error.group(1))] = "ZELTOURL_FILE_ERROR"

    doc = os.path.join(source, "doc")
    for page in sorted(os.listdir(doc)):
        if re.search(r"\.[1-9]$", page):
            render = subprocess.run(["groff", "-man", "-t", "-ww", "-z", os.path.join(doc, page)],
                                    capture_output=True, text=True)
            if render.returncode or render.stderr:
                problems.append(f"doc/{page} does not render cleanly: {render.stderr.strip()}")

    readme, last_row = readme_results(os.path.join(source, "README.md"))
    if not readme:
        problems.append("README.md: no table under ### Results")
        readme = []
    elif not last_row.startswith("| any other positive value |"):
        problems.append("README.md: the table of results does not end with "
                        "'any other positive value'")
    for code, name, _ in readme:
        if names.get(code) != name:
            problems.append(f"README.md: result {code} is {names.get(code)}, not {name}")

    listed = {}
    for page in [SHARED] + operations:
        results = page_results(os.path.join(doc, page + ".3"))
        if not results:
            problems.append(f"doc/{page}.3: no RETURN VALUE list")
            continue
        listed[page] = dict(results)
        codes = [code for code, _ in results]
        if codes != sorted(codes, key=lambda c: (c != 0, c)):
            problems.append(f"doc/{page}.3: the results are not in order: {codes}")
        for code, name in results:
            if names.get(code) != name:
                problems.append(f"doc/{page}.3: result {code} is {names.get(code)}, not {name}")
        for code, name, meaning in readme:
            concerns = page == SHARED or "attachment" not in meaning or page in attaching
            if concerns and code not in listed[page]:
                problems.append(f"doc/{page}.3: the README's result {code} ({name}) is missing")
    for page in operations:
        for code in listed.get(page, {}):
            if code not in listed.get(SHARED, {}):
                problems.append(f"doc/{page}.3: result {code} is not in libzeltourl(3)")

    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"the pages of {', '.join([SHARED] + operations)} agree with README.md's "
          f"{len(readme)} results and the headers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
