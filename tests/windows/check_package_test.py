#!/usr/bin/env python3
"""Breaks a copy of a Windows zip, or of what it is checked against, in each
way that check_package.py guards against, and expects the problem named.
  check_package_test.py ZIP VERSION DEF README README-WINDOWS ARCH DOC MANUAL CURL_H"""
import io
import re
import struct
import sys
import zipfile

import check_package


def rewrite(zip_bytes, change):
    """A copy of the zip in which change(name, data) gives each member's new
    bytes, or None to leave it out."""
    source = zipfile.ZipFile(io.BytesIO(zip_bytes))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            data = change(info.filename, source.read(info))
            if data is not None:
                target.writestr(info, data)
    return out.getvalue()


def rewrite_adding(zip_bytes, path, data):
    source = zipfile.ZipFile(io.BytesIO(zip_bytes))
    top = source.namelist()[0].split("/", 1)[0]
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            target.writestr(info, source.read(info))
        target.writestr("%s/%s" % (top, path), data)
    return out.getvalue()


def zip_member(zip_bytes, name_end):
    source = zipfile.ZipFile(io.BytesIO(zip_bytes))
    return source.read(next(n for n in source.namelist() if n.endswith(name_end)))


def in_dll(path, patch):
    return lambda name, data: patch(bytearray(data)) if name.endswith(path) else data


def drop(path):
    return lambda name, data: None if name.endswith(path) else data


def rename_first_import(data):
    """The first imported DLL's name with its first letter changed: a
    dependency on a DLL that is neither Windows' own nor in the zip."""
    image = check_package.PE(bytes(data))
    rva, _ = image.directory(1)
    name = struct.unpack_from("<12xI", data, image.offset(rva))[0]
    data[image.offset(name)] = ord("Q")
    return bytes(data)


def other_machine(arch):
    return check_package.MACHINES["win64" if arch == "win32" else "win32"][0]


def retarget_image(machine):
    """The image's COFF header claiming another machine."""
    def patch(data):
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        struct.pack_into("<H", data, pe + 4, machine)
        return bytes(data)
    return patch


def retarget_library(machine):
    """Every object and import entry of an archive claiming another machine."""
    def patch(data):
        at = 8
        while at + 60 <= len(data):
            name = bytes(data[at:at + 16]).decode("latin-1").rstrip()
            size = int(bytes(data[at + 48:at + 58]).decode("ascii"))
            body = at + 60
            if name not in ("/", "//"):
                short = struct.unpack_from("<HH", data, body) == (0, 0xFFFF)
                struct.pack_into("<H", data, body + 6 if short else body, machine)
            at = body + size + (size & 1)
        return bytes(data)
    return patch


def drop_resources(data):
    image = check_package.PE(bytes(data))
    struct.pack_into("<II", data, image.directory_table + 8 * 2, 0, 0)
    return bytes(data)


def drop_result(text, code):
    """README-Windows.txt without the entry of one result, its lines up to
    the next entry."""
    return re.sub(r"^  %d +[A-Z_]+\n(?:       .*\n)*" % code, "", text, flags=re.M)


def retitle_result(text, code, new_code, new_name):
    """README-Windows.txt with one result's entry under another code and
    name."""
    return re.sub(r"^  %d( +)[A-Z_]+$" % code, r"  %d\g<1>%s" % (new_code, new_name), text,
                  flags=re.M)


def with_lf(name_end):
    """A zip member's CR LF line ends made LF."""
    return lambda name, data: data.replace(b"\r\n", b"\n") if name.endswith(name_end) else data


def main(argv):
    (zip_path, version, def_path, readme_path, readme_windows_path, arch, doc, manual,
     curl_header_path) = argv[1:]
    curl_header = open(curl_header_path, encoding="utf-8").read()
    unit = check_package.unit_beside(readme_windows_path)
    good = open(zip_path, "rb").read()
    exports = check_package.read_def(def_path)
    readme = open(readme_path, encoding="utf-8").read()
    readme_windows = open(readme_windows_path, encoding="utf-8").read()
    other = "%s.%d" % (version.rsplit(".", 1)[0], int(version.rsplit(".", 1)[1]) + 1)
    swapped = [(name, exports[(i + 1) % len(exports)][1]) for i, (name, _) in enumerate(exports)]
    first_row = next(line for line in check_package.windows_section(readme).splitlines()
                     if line.startswith("| `"))
    ordinal_line = next(line for line in readme_windows.splitlines()
                        if line.strip().startswith(exports[0][0]) and "@" in line)
    first = exports[0][0].encode("ascii")
    misspelt = first[:-1] + (b"X" if first[-1:] != b"X" else b"Y")
    cases = [
        # (what breaks, zip, exports, readme, readme-windows, the problem named)
        ("nothing: the zip as built", good, exports, readme, readme_windows, None),
        ("a DLL for the other machine",
         rewrite(good, in_dll("/bin/ZELTOurl.dll", retarget_image(other_machine(arch)))),
         exports, readme, readme_windows, "bin/ZELTOurl.dll is for machine"),
        ("an import library for the other machine",
         rewrite(good, in_dll("/lib/libZELTOurl.dll.a", retarget_library(other_machine(arch)))),
         exports, readme, readme_windows, "lib/libZELTOurl.dll.a holds members for"),
        ("a name that an import library lacks",
         rewrite(good, in_dll("/lib/ZELTOurl.lib", lambda d: bytes(d).replace(first, misspelt))),
         exports, readme, readme_windows, "lib/ZELTOurl.lib defines [] for " + exports[0][0]),
        ("a file missing from the zip", rewrite(good, drop("/LICENSE-libcurl.txt")), exports,
         readme, readme_windows, "README-Windows.txt lists"),
        ("a DLL beside ZELTOurl.dll",
         rewrite_adding(good, "bin/libcurl-4.dll", zip_member(good, "/bin/ZELTOurl.dll")),
         exports, readme, readme_windows, "the zip holds DLLs beside bin/ZELTOurl.dll"),
        ("a DLL needing another", rewrite(good, in_dll("/bin/ZELTOurl.dll", rename_first_import)),
         exports, readme, readme_windows, "bin/ZELTOurl.dll needs Q"),
        ("the ordinals of the .def moved", good, swapped, readme, readme_windows,
         "bin/ZELTOurl.dll exports"),
        ("a name that the DLL lacks", good, exports + [("QelUrlMissing", 9)], readme,
         readme_windows, "bin/ZELTOurl.dll exports"),
        ("no version resource", rewrite(good, in_dll("/bin/ZELTOurl.dll", drop_resources)),
         exports, readme, readme_windows, "no version resource"),
        ("the version text of the resource",
         rewrite(good, in_dll("/bin/ZELTOurl.dll", lambda d: bytes(d).replace(
             version.encode("utf-16-le"), other.encode("utf-16-le")))),
         exports, readme, readme_windows, "version resource: FileVersion is " + other),
        ("the README's table", good, exports, readme.replace(first_row + "\n", ""),
         readme_windows, "the README's Windows section lists"),
        ("an ordinal in README-Windows.txt", good, exports, readme,
         readme_windows.replace(ordinal_line, ordinal_line.replace("@", "@9")),
         "README-Windows.txt does not give %s @%d" % exports[0]),
        ("a declaration the README shows", good, exports, readme,
         readme_windows.replace("StringBuilder sParameters", "string sParameters"),
         "README-Windows.txt lacks the README's line"),
        ("the shipped README-Windows.txt",
         rewrite(good, lambda n, d: d + b"\r\n" if n.endswith("/README-Windows.txt") else d),
         exports, readme, readme_windows, "is not the source's"),
        ("a result of the README's table missing", good, exports, readme,
         drop_result(readme_windows, 23),
         "README-Windows.txt gives no result 23 (CURLE_WRITE_ERROR), which the README's"),
        ("a result of a manual page missing", good, exports, readme,
         drop_result(readme_windows, 97),
         "README-Windows.txt gives no result 97 (CURLE_PROXY), which doc/libzeltourl.3"),
        ("a result under another name", good, exports, readme,
         retitle_result(readme_windows, 7, 7, "CURLE_COULDNT_RESOLVE_HOST"),
         "README-Windows.txt names 7 CURLE_COULDNT_RESOLVE_HOST, "
         "the headers CURLE_COULDNT_CONNECT"),
        ("the results out of order", good, exports, readme,
         retitle_result(readme_windows, 2, 4, "CURLE_FAILED_INIT"),
         "README-Windows.txt's results are not in order"),
        ("no entry for any other code", good, exports, readme,
         re.sub(r"^  other\n", "", readme_windows, flags=re.M),
         "do not end with one for any other"),
        ("a C# declaration that maps best fit", good, exports, readme,
         readme_windows.replace("BestFitMapping = false, ThrowOnUnmappableChar = true)]",
                                "ThrowOnUnmappableChar = true)]", 1),
         "README-Windows.txt: a DllImport without BestFitMapping = false"),
        ("a VB.NET declaration that does not throw", good, exports, readme,
         readme_windows.replace("ThrowOnUnmappableChar:=True", "ThrowOnUnmappableChar:=False"),
         "README-Windows.txt: a DllImport without"),
        ("the README's C# declaration that maps best fit", good, exports,
         readme.replace("    BestFitMapping = false, ThrowOnUnmappableChar = true)]",
                        "    ThrowOnUnmappableChar = true)]"), readme_windows,
         "the README: a DllImport without"),
        ("a C# declaration outside the README's Windows section that maps best fit", good,
         exports, readme.replace("CallingConvention = CallingConvention.Winapi,\n"
                                 "    BestFitMapping = false, ThrowOnUnmappableChar = true)]",
                                 "CallingConvention = CallingConvention.Winapi)]", 1),
         readme_windows, "the README: a DllImport without"),
        ("the shipped Delphi unit",
         rewrite(good, lambda n, d: d.replace(b"stdcall", b"cdecl")
                 if n.endswith("/include/ZELTOurl.pas") else d),
         exports, readme, readme_windows, "the zip's include/ZELTOurl.pas is not the source's"),
        ("a Delphi declaration README-Windows.txt gives otherwise", good, exports, readme,
         readme_windows.replace("sUpload, sFileOut: PAnsiChar): Integer;",
                                "sFileOut, sUpload: PAnsiChar): Integer;"),
         "README-Windows.txt does not give ZELTOurl.pas's QelUrlSendMsgAndFile"),
        ("an export the Delphi unit lacks", good, exports + [("QelUrlMissing", 9)], readme,
         readme_windows, "ZELTOurl.pas declares no QelUrlMissing"),
        ("a manual page missing", rewrite(good, drop("/QelUrlDownloadKT.txt")), exports, readme,
         readme_windows, "no QelUrlDownloadKT.txt in the zip for doc/QelUrlDownloadKT.3"),
        ("a manual page with LF line ends", rewrite(good, with_lf("/libzeltourl.txt")), exports,
         readme, readme_windows, "libzeltourl.txt has line ends that are not CR LF"),
        ("a manual page that is not the page's text",
         rewrite(good, lambda n, d: d.replace(b"NAME", b"NOM", 1)
                 if n.endswith("/QelUrlPostData.txt") else d),
         exports, readme, readme_windows,
         "QelUrlPostData.txt is not the text of doc/QelUrlPostData.3"),
    ]
    failures = 0
    for what, zip_bytes, def_exports, readme_text, windows_text, expected in cases:
        problems = check_package.check(zip_bytes, version, def_exports, readme_text,
                                       windows_text, arch, doc, manual, curl_header, unit,
                                       say=lambda text: None)
        if expected is None:
            ok = not problems
        else:
            ok = any(expected in problem for problem in problems)
        print("%s: %s%s" % ("ok" if ok else "FAILED", what,
                            "" if expected is None else " gives: " + expected))
        if not ok:
            print("  problems: %s" % problems)
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
