#!/usr/bin/env python3
"""Checks a Windows zip as a user receives it, reading the files inside it:
  - its file list is the one that README-Windows.txt and the README's Windows
    section both give, in one folder named for the version and ARCH;
  - bin/ZELTOurl.dll exports exactly the names and ordinals of
    include/ZELTOurl.def;
  - every DLL in it is an image for ARCH's machine (win32: x86, win64: x64);
  - both import libraries are for that machine and define, for each export,
    the name a caller's compiler references and its __imp_ pointer: on win32
    the __stdcall names with their size suffix (_QelUrlPostData@28), the size
    counted from the zip's header; on win64 the names undecorated;
  - its version resource carries the CMake project version and names the
    product;
  - bin/ZELTOurl.dll is the only DLL in it, and imports only Windows' own
    DLLs (libcurl is linked into it), as its import table reads here and as
    the architecture's objdump -p lists it;
  - both documents state the ordinals of the .def, and the declarations the
    README shows are those of README-Windows.txt;
  - README-Windows.txt lists, in order, every result of the README's table
    of results and of the RETURN VALUE of each manual page in DOC, each
    under the name that page gives and that CURL_H (the header of the
    zip's libcurl) or ZELTOurl.h gives its value, and one for any other;
  - every C# and VB.NET DllImport in README-Windows.txt and in the whole
    README refuses best-fit mapping and throws on an unmappable character;
  - include/ZELTOurl.pas is the source's unit, it declares each export of
    the .def, and README-Windows.txt gives those declarations;
  - the zip holds each manual page of DOC's section 3 as NAME.txt beside
    README-Windows.txt, the text that MANUAL holds (scripts/manual-text) with
    CR LF line ends.
  check_package.py ZIP VERSION DEF README README-WINDOWS ARCH DOC MANUAL CURL_H
Prints each problem and exits 1 when there is any."""
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

# DLLs that every Windows from 7 on has in its system folder.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "crypt32.dll", "dnsapi.dll", "gdi32.dll", "iphlpapi.dll",
    "kernel32.dll", "msvcrt.dll", "ncrypt.dll", "normaliz.dll", "ntdll.dll", "ole32.dll",
    "oleaut32.dll", "rpcrt4.dll", "secur32.dll", "shell32.dll", "shlwapi.dll", "user32.dll",
    "userenv.dll", "version.dll", "wintrust.dll", "wldap32.dll", "ws2_32.dll",
}
VERSION_STRINGS = ("CompanyName", "FileDescription", "LegalCopyright", "ProductName")
# Each architecture's COFF machine, its optional header's magic (PE32 or
# PE32+) and the name a document gives it.
MACHINES = {"win32": (0x14C, 0x10B, "x86"), "win64": (0x8664, 0x20B, "x64")}
IMPORT_LIBRARIES = ("lib/ZELTOurl.lib", "lib/libZELTOurl.dll.a")


class PE:
    """The parts of a PE image that the checks read: exports, imports and
    the version resource."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not a PE image")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE image")
        self.machine, sections, optional_size = struct.unpack_from("<HH12xH", data, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        self.magic = magic
        directories = optional + (96 if magic == 0x10B else 112)
        self.directory_table = directories
        count = struct.unpack_from("<I", data, directories - 4)[0]
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i)
                            for i in range(count)]
        table = optional + optional_size
        self.sections = [struct.unpack_from("<8xIIII", data, table + 40 * i)
                         for i in range(sections)]

    def offset(self, rva):
        for size, address, raw_size, raw in self.sections:
            if address <= rva < address + max(size, raw_size):
                return raw + rva - address
        raise ValueError("RVA %#x is in no section" % rva)

    def text(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("latin-1")

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def exports(self):
        """{name: ordinal}, and how many entries the address table has."""
        rva, _ = self.directory(0)
        if rva == 0:
            return {}, 0
        (base, functions, names, name_table,
         ordinal_table) = struct.unpack_from("<16xIII4xII", self.data, self.offset(rva))
        found = {}
        for i in range(names):
            name = self.text(struct.unpack_from("<I", self.data,
                                                self.offset(name_table) + 4 * i)[0])
            index = struct.unpack_from("<H", self.data, self.offset(ordinal_table) + 2 * i)[0]
            found[name] = base + index
        return found, functions

    def imports(self):
        """The names of the DLLs imported, delay-loaded ones included."""
        found = []
        rva, _ = self.directory(1)
        while rva:
            name = struct.unpack_from("<12xI", self.data, self.offset(rva))[0]
            if name == 0:
                break
            found.append(self.text(name))
            rva += 20
        rva, _ = self.directory(13)
        while rva:
            attributes, name = struct.unpack_from("<II", self.data, self.offset(rva))
            if name == 0:
                break
            found.append(self.text(name) if attributes & 1 else "?")
            rva += 32
        return found

    def version(self):
        """The fixed file and product versions (as dotted text) and the
        strings of the first string table, or None without a resource."""
        root, _ = self.directory(2)
        if root == 0:
            return None

        def entries(rva):
            at = self.offset(root + rva)
            named, ids = struct.unpack_from("<12xHH", self.data, at)
            for i in range(named + ids):
                key, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
                yield key, target

        def first(rva):
            for _, target in entries(rva):
                return target
            return None

        version = next((t for k, t in entries(0) if k == 16), None)  # RT_VERSION
        if version is None:
            return None
        language = first(first(version & 0x7FFFFFFF) & 0x7FFFFFFF)
        data_rva, size = struct.unpack_from("<II", self.data, self.offset(root + language))
        start = self.offset(data_rva)
        return parse_version_info(self.data[start:start + size])


def parse_block(data, at):
    """One block of a version resource: (key, value, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_at = at + 6
    key_end = key_at
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_at:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    if kind == 1:  # text, its length in characters
        value = data[value_at:value_at + 2 * value_length].decode("utf-16-le").split("\0")[0]
        value_end = value_at + 2 * value_length
    else:
        value = data[value_at:value_at + value_length]
        value_end = value_at + value_length
    children = []
    child = (value_end + 3) & ~3
    while child + 6 <= end:
        block = parse_block(data, child)
        children.append(block)
        child = (block[3] + 3) & ~3
    return key, value, children, end


def parse_version_info(data):
    key, fixed, children, _ = parse_block(data, 0)
    if key != "VS_VERSION_INFO" or len(fixed) < 52:
        raise ValueError("no VS_VERSION_INFO")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if signature != 0xFEEF04BD:
        raise ValueError("no VS_FIXEDFILEINFO")

    def dotted(ms, ls):
        return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    strings = {}
    for child_key, _, tables, _ in children:
        if child_key == "StringFileInfo" and tables:
            strings = {name: value for name, value, _, _ in tables[0][2]}
    return dotted(file_ms, file_ls), dotted(product_ms, product_ls), strings


def archive_members(data):
    """[(name, bytes)] of an ar archive, its linker and long-name members
    included."""
    if data[:8] != b"!<arch>\n":
        raise ValueError("not an archive")
    members = []
    at = 8
    while at + 60 <= len(data):
        name = data[at:at + 16].decode("latin-1").rstrip()
        size = int(data[at + 48:at + 58].decode("ascii"))
        members.append((name, data[at + 60:at + 60 + size]))
        at += 60 + size + (size & 1)
    return members


def import_library(data):
    """The symbols of an import library's first linker member and the
    machines of its members: each is a COFF object (GNU dlltool) or a short
    import entry (llvm-dlltool, as MSVC's own), whose machine follows its
    0, 0xFFFF signature and version."""
    members = archive_members(data)
    symbols = set()
    machines = set()
    for index, (name, body) in enumerate(members):
        if name == "/" and index == 0:
            count = struct.unpack_from(">I", body)[0]
            strings = body[4 + 4 * count:].split(b"\0")[:count]
            symbols.update(text.decode("latin-1") for text in strings)
        elif name not in ("/", "//"):
            first, second = struct.unpack_from("<HH", body)
            if (first, second) == (0, 0xFFFF):
                machines.add(struct.unpack_from("<H", body, 6)[0])
            else:
                machines.add(first)
    return symbols, machines


def import_names(header, exports, arch):
    """{export: {the names its import library entry must define}}, or a
    problem when the header does not declare an export."""
    wanted = {}
    for name, _ in exports:
        if arch == "win64":
            wanted[name] = {name, "__imp_" + name}
            continue
        declared = re.search(r"ZELTOURL_CALL\s+%s\s*\(([^)]*)\)" % name, header)
        if not declared:
            return None, "include/ZELTOurl.h declares no ZELTOURL_CALL %s" % name
        # Every argument, a pointer or an int32_t, takes four bytes.
        decorated = "_%s@%d" % (name, 4 * len(declared.group(1).split(",")))
        wanted[name] = {decorated, "__imp_" + decorated}
    return wanted, None


def bare(symbol):
    """The function a symbol names, without __imp_, underscores or @N."""
    if symbol.startswith("__imp_"):
        symbol = symbol[len("__imp_"):]
    return re.sub(r"@\d+$", "", symbol).lstrip("_")


def read_def(path):
    """[(name, ordinal)] of the EXPORTS section."""
    exports = []
    section = None
    for line in open(path, encoding="ascii"):
        line = line.split(";")[0].strip()
        if line == "EXPORTS":
            section = "EXPORTS"
        elif section == "EXPORTS" and line:
            name, ordinal = re.fullmatch(r"(\w+)\s+@(\d+)", line).groups()
            exports.append((name, int(ordinal)))
    return exports


def listed_in_readme_windows(text):
    """The paths under the heading WHAT THE ZIP HOLDS, one a line."""
    section = re.search(r"^WHAT THE ZIP HOLDS\n-+\n(.*?)\n\n[A-Z]", text, re.M | re.S)
    if not section:
        return None
    return sorted(line.split()[0].replace("\\", "/") for line in section.group(1).splitlines()
                  if line.startswith("  ") and not line.startswith("   "))


def windows_section(readme):
    section = re.search(r"^## Windows\n(.*?)(?=^## )", readme, re.M | re.S)
    return section.group(1) if section else ""


def listed_in_readme(section):
    """The paths in the first column of the table of the zip's contents."""
    return sorted(re.findall(r"^\| `([^`]+)` \|", section, re.M))


def curl_codes(header):
    """{value: CURLcode name}, counted through curl.h's enum as C does."""
    body = header[header.index("CURLE_OK = 0,"):header.index("CURL_LAST")]
    body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
    names = re.findall(r"\b(CURLE_[A-Z0-9_]+)\s*(?:=\s*0\s*)?,", body)
    return dict(enumerate(names))


def readme_results(readme):
    """[(code, name)] of the README's "### Results" table."""
    section = re.search(r"^### Results\n(.*?)(?=^#)", readme, re.S | re.M)
    if not section:
        return []
    return [(int(code), name or "CURLE_OK") for code, name in
            re.findall(r"^\| `(-?[0-9]+)`(?: \(`([A-Z0-9_]+)`\))? \|", section.group(1), re.M)]


def page_results(page):
    """[(code, name)] that a manual page's RETURN VALUE section names: its
    list and the codes its text mentions as "22 (CURLE_...)"."""
    section = re.search(r"^\.SH RETURN VALUE\n(.*?)(?=^\.SH )", page, re.S | re.M)
    if not section:
        return []
    mentions = re.findall(r'(?<![\w\\])(\\?-?[0-9]+) (?:" )?\(([A-Z][A-Z0-9_]+)\)',
                          section.group(1))
    return [(int(code.replace("\\-", "-")), name) for code, name in mentions]


def windows_results(readme_windows):
    """[(code, name)] of the RESULTS section of README-Windows.txt, and
    whether it ends with the entry for any other code."""
    section = re.search(r"^RESULTS\n-+\n(.*?)\n(?=[A-Z][^\n]*\n-+\n)", readme_windows,
                        re.M | re.S)
    if not section:
        return None, False
    entries = re.findall(r"^  (-?[0-9]+|other)(?: +([A-Z][A-Z0-9_]*))?$", section.group(1), re.M)
    other = bool(entries) and entries[-1][0] == "other"
    return [(int(code), name) for code, name in entries if code != "other"], other


def results_problems(readme_windows, readme, pages, curl_names):
    """README-Windows.txt's results against the README's table, the manual
    pages and the headers' names."""
    problems = []
    listed, other = windows_results(readme_windows)
    if not listed:
        return ["README-Windows.txt lists no results"]
    if not other:
        problems.append("README-Windows.txt's results do not end with one for any other code")
    codes = [code for code, _ in listed]
    if codes != sorted(codes, key=lambda c: (c != 0, c)) or len(set(codes)) != len(codes):
        problems.append("README-Windows.txt's results are not in order: %s" % codes)
    given = dict(listed)
    wanted = [("the README's table of results", r) for r in readme_results(readme)]
    for page, text in sorted(pages.items()):
        wanted += [("doc/%s" % page, r) for r in page_results(text)]
    for source, (code, name) in wanted:
        if code not in given:
            problems.append("README-Windows.txt gives no result %d (%s), which %s lists" %
                            (code, name, source))
        elif given[code] != name:
            problems.append("README-Windows.txt names %d %s, %s %s" %
                            (code, given[code], source, name))
    for code, name in listed:
        if curl_names.get(code) != name:
            problems.append("README-Windows.txt names %d %s, the headers %s" %
                            (code, name, curl_names.get(code)))
    return problems


def dllimport_problems(document, text):
    """Each DllImport attribute, C# or VB.NET, of a document without
    BestFitMapping off and ThrowOnUnmappableChar on."""
    problems = []
    attributes = re.findall(r"[\[<]DllImport\((.*?)\)[\]>]", text, re.S)
    for attribute in attributes:
        flat = re.sub(r"\s+", "", attribute)
        if not (re.search(r"BestFitMapping:?=[Ff]alse", flat) and
                re.search(r"ThrowOnUnmappableChar:?=[Tt]rue", flat)):
            problems.append("%s: a DllImport without BestFitMapping = false and "
                            "ThrowOnUnmappableChar = true: %s" %
                            (document, " ".join(attribute.split())))
    return problems, len(attributes)


def pascal_declarations(text):
    """{name: declaration} of the unit's external functions, whitespace
    folded."""
    flat = " ".join(text.split())
    return {m.group(2): m.group(0) for m in re.finditer(
        r"function (\w+)\(.*?\): Integer; stdcall; external \w+ name '(\w+)';", flat)}


def manual_problems(archive, top, names, doc, manual):
    """The zip's plain-text manual pages against the source pages and
    their rendering."""
    problems = []
    pages = sorted(page[:-2] for page in os.listdir(doc) if page.endswith(".3"))
    if not pages:
        return ["%s holds no manual page of section 3" % doc]
    for page in pages:
        member = "%s%s.txt" % (top, page)
        if member not in names:
            problems.append("no %s.txt in the zip for doc/%s.3" % (page, page))
            continue
        shipped = archive.read(member)
        if re.search(rb"(?<!\r)\n", shipped):
            problems.append("%s.txt has line ends that are not CR LF" % page)
        rendered = open(os.path.join(manual, page + ".3.txt"), "rb").read()
        if shipped.replace(b"\r\n", b"\n") != rendered:
            problems.append("%s.txt is not the text of doc/%s.3" % (page, page))
    return problems


def check(zip_bytes, version, exports, readme, readme_windows, arch, doc, manual, curl_header,
          unit, say=print):
    problems = []
    machine, magic, machine_name = MACHINES[arch]
    top = "ZELTOurl-%s-%s/" % (version, arch)
    archive = zipfile.ZipFile(io.BytesIO(zip_bytes))
    names = [n for n in archive.namelist() if not n.endswith("/")]
    outside = [n for n in names if not n.startswith(top)]
    if outside:
        problems.append("outside %s: %s" % (top, " ".join(outside)))
    files = sorted(n[len(top):] for n in names if n.startswith(top))

    readme_windows = readme_windows.replace("\r\n", "\n")
    section = windows_section(readme)
    for document, listed in (("README-Windows.txt", listed_in_readme_windows(readme_windows)),
                             ("the README's Windows section", listed_in_readme(section))):
        if not listed:
            problems.append("%s lists no contents" % document)
        elif listed != files:
            problems.append("the zip holds %s; %s lists %s" % (files, document, listed))
        if document == "README-Windows.txt" and top + "README-Windows.txt" in names:
            shipped = archive.read(top + "README-Windows.txt").decode("utf-8")
            if shipped.replace("\r\n", "\n") != readme_windows:
                problems.append("the zip's README-Windows.txt is not the source's")

    for name, ordinal in exports:
        for document, text in (("README-Windows.txt", readme_windows),
                               ("the README's Windows section", section)):
            if not re.search(r"\b%s\b`?\s+@%d\b" % (name, ordinal), text):
                problems.append("%s does not give %s @%d" % (document, name, ordinal))
    lines = {line.strip() for line in readme_windows.splitlines()}
    for block in re.findall(r"^```(?:csharp|vb|c|pascal)\n(.*?)^```", section, re.M | re.S):
        for line in block.splitlines():
            if line.strip() and line.strip() not in lines:
                problems.append("README-Windows.txt lacks the README's line: %s" % line.strip())

    # The results, the declarations and the manual pages.
    header = top + "include/ZELTOurl.h"
    curl_names = curl_codes(curl_header)
    file_error = re.search(r"#define ZELTOURL_FILE_ERROR \((-[0-9]+)\)",
                           archive.read(header).decode("latin-1") if header in names else "")
    if file_error:
        curl_names[int(file_error.group(1))] = "ZELTOURL_FILE_ERROR"
    else:
        problems.append("include/ZELTOurl.h defines no ZELTOURL_FILE_ERROR")
    pages = {page: open(os.path.join(doc, page), encoding="utf-8").read()
             for page in os.listdir(doc) if page.endswith(".3")}
    problems += results_problems(readme_windows, readme, pages, curl_names)
    for document, text in (("README-Windows.txt", readme_windows), ("the README", readme)):
        found, count = dllimport_problems(document, text)
        problems += found
        if document == "README-Windows.txt" and count == 0:
            problems.append("README-Windows.txt has no DllImport declaration")
    unit = unit.replace("\r\n", "\n")
    shipped_unit = top + "include/ZELTOurl.pas"
    if shipped_unit in names:
        if archive.read(shipped_unit).decode("utf-8").replace("\r\n", "\n") != unit:
            problems.append("the zip's include/ZELTOurl.pas is not the source's")
    declared = pascal_declarations(unit)
    documented = pascal_declarations(readme_windows)
    for name, _ in exports:
        if name not in declared:
            problems.append("ZELTOurl.pas declares no %s" % name)
        elif documented.get(name) != declared[name]:
            problems.append("README-Windows.txt does not give ZELTOurl.pas's %s" % name)
    problems += manual_problems(archive, top, names, doc, manual)

    dlls = {n[len(top):]: archive.read(n) for n in names
            if n.startswith(top) and n.lower().endswith(".dll")}
    shipped = {path.rsplit("/", 1)[-1].lower() for path in dlls}
    library = dlls.get("bin/ZELTOurl.dll")
    if library is None:
        problems.append("no bin/ZELTOurl.dll")
    else:
        image = PE(library)
        found, functions = image.exports()
        if sorted(found.items()) != sorted(exports) or functions != len(exports):
            problems.append("bin/ZELTOurl.dll exports %s (%d entries), not %s" %
                            (sorted(found.items(), key=lambda e: e[1]), functions, exports))
        info = image.version()
        expected = version + ".0"
        if info is None:
            problems.append("bin/ZELTOurl.dll has no version resource")
        else:
            file_version, product_version, strings = info
            for what, value, want in (("fixed FileVersion", file_version, expected),
                                      ("fixed ProductVersion", product_version, expected),
                                      ("FileVersion", strings.get("FileVersion"), version),
                                      ("ProductVersion", strings.get("ProductVersion"), version)):
                if value != want:
                    problems.append("version resource: %s is %s, not %s" % (what, value, want))
            for what in VERSION_STRINGS:
                if not strings.get(what):
                    problems.append("version resource: no %s" % what)
            say("version resource: %s %s, %s" % (strings.get("ProductName"),
                                                   strings.get("FileVersion"),
                                                   strings.get("FileDescription")))
    beside = sorted(path for path in dlls if path != "bin/ZELTOurl.dll")
    if beside:
        problems.append("the zip holds DLLs beside bin/ZELTOurl.dll: " + " ".join(beside))
    outside = []
    for path, data in sorted(dlls.items()):
        image = PE(data)
        if (image.machine, image.magic) != (machine, magic):
            problems.append("%s is for machine %#x (optional header %#x), not %s" %
                            (path, image.machine, image.magic, machine_name))
        imports = sorted(set(image.imports()), key=str.lower)
        say("%s imports %s" % (path, " ".join(imports)))
        listed, problem = objdump_imports(data, arch)
        if problem:
            problems.append("%s: %s" % (path, problem))
        elif {dll.lower() for dll in listed} != {dll.lower() for dll in imports}:
            problems.append("%s: objdump -p lists the imports %s, its import table %s" %
                            (path, sorted(listed), imports))
        outside += ["%s needs %s" % (path, dll) for dll in sorted(set(imports) | set(listed))
                    if dll.lower() not in SYSTEM_DLLS and not dll.lower().startswith("api-ms-win-")]
    if outside:
        problems.append("DLLs that are not Windows' own: " + "; ".join(sorted(set(outside))))

    # The import libraries against the header's declarations; a missing
    # file is already named by the file list.
    wanted, problem = import_names(archive.read(header).decode("latin-1"), exports,
                                   arch) if header in names else (None, None)
    if problem:
        problems.append(problem)
    for path in IMPORT_LIBRARIES:
        if wanted is None or top + path not in names:
            continue
        try:
            symbols, machines = import_library(archive.read(top + path))
        except (ValueError, struct.error) as error:
            problems.append("%s is not an import library: %s" % (path, error))
            continue
        if machines != {machine}:
            problems.append("%s holds members for machines %s, not %s" %
                            (path, sorted("%#x" % m for m in machines), machine_name))
        for name, names_wanted in wanted.items():
            defined = {symbol for symbol in symbols if bare(symbol) == name}
            if defined != names_wanted:
                problems.append("%s defines %s for %s, not %s" %
                                (path, sorted(defined), name, sorted(names_wanted)))
        say("%s defines %s" % (path, " ".join(sorted(n for w in wanted.values() for n in w))))
    return problems


OBJDUMPS = {"win32": "i686-w64-mingw32-objdump", "win64": "x86_64-w64-mingw32-objdump"}


def objdump_imports(data, arch):
    """The DLLs that the architecture's objdump -p names in an image's
    import tables (delay-loaded ones included), or a problem."""
    objdump = shutil.which(OBJDUMPS[arch])
    if objdump is None:
        return [], "no %s (binutils-mingw-w64) to list its imports" % OBJDUMPS[arch]
    with tempfile.NamedTemporaryFile(suffix=".dll") as image:
        image.write(data)
        image.flush()
        run = subprocess.run([objdump, "-p", image.name], capture_output=True, text=True,
                             errors="replace", check=False)
    if run.returncode != 0:
        return [], "objdump -p failed: " + run.stderr.strip()
    return re.findall(r"^\s*DLL Name: (\S+)", run.stdout, re.M), None


def unit_beside(readme_windows_path):
    """The Delphi unit's source, which lives beside README-Windows.txt."""
    return open(os.path.join(os.path.dirname(readme_windows_path), "ZELTOurl.pas"),
                encoding="utf-8").read()


def main(argv):
    (zip_path, version, def_path, readme, readme_windows, arch, doc, manual,
     curl_header) = argv[1:]
    problems = check(open(zip_path, "rb").read(), version, read_def(def_path),
                     open(readme, encoding="utf-8").read(),
                     open(readme_windows, encoding="utf-8").read(), arch, doc, manual,
                     open(curl_header, encoding="utf-8").read(), unit_beside(readme_windows))
    for problem in problems:
        print("FAILED: " + problem)
    if not problems:
        print("the %s zip's contents, exports, machine, import libraries, version resource, "
              "imports, results, declarations and manual pages are as documented" % arch)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
