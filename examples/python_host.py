#!/usr/bin/env python3
"""Calls all four ZELTOurl operations through ctypes against a running
zeltourl-server:

    python3 python_host.py LIBRARY BASE_URL FOLDER FILE_TO_SEND FILE_ON_THE_SERVER

LIBRARY is the shared library's path (libZELTOurl.so.1). The exit status is 0
when every call returned 0."""
import ctypes
import sys

c_str = ctypes.c_char_p


def load(path):
    library = ctypes.CDLL(path)
    proxy = [c_str, ctypes.c_int32, c_str, c_str]
    signatures = {
        "QelUrlPostData": proxy + [c_str] * 3,
        "QelUrlPostDataAndFile": proxy + [c_str, ctypes.c_char_p, c_str, c_str, c_str],
        "QelUrlSendMsgAndFile": proxy + [c_str] * 10,
        "QelUrlDownloadKT": proxy + [c_str] * 3,
    }
    for name, argtypes in signatures.items():
        function = getattr(library, name)
        function.argtypes = argtypes
        function.restype = ctypes.c_int32
    return library


def main(argv):
    if len(argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    library = load(argv[1])
    base, folder, upload, served = argv[2], argv[3], argv[4].encode(), argv[5]
    no_proxy = (b"", 0, b"", b"")
    failures = 0

    def report(operation, result, out):
        nonlocal failures
        with open(out, "rb") as reply:
            text = reply.read(512).decode("utf-8", "replace")
        print(f"{operation:<22} result {result}\n{text}")
        failures += result != 0

    out = f"{folder}/post.txt"
    report("QelUrlPostData", library.QelUrlPostData(
        *no_proxy, f"{base}/echo".encode(), b"host=python&value=%41", out.encode()), out)

    # Split in place by the library: hand it a writable buffer.
    parameters = ctypes.create_string_buffer(b"lang=python&note=from+ctypes")
    out = f"{folder}/upload.txt"
    report("QelUrlPostDataAndFile", library.QelUrlPostDataAndFile(
        *no_proxy, f"{base}/upload".encode(), parameters, b"document", upload, out.encode()), out)
    print(f"sParameters afterwards: {parameters.value.decode()}")

    out = f"{folder}/send.txt"
    report("QelUrlSendMsgAndFile", library.QelUrlSendMsgAndFile(
        *no_proxy, f"{base}/message".encode(), b"office", b"python-host", b"42", b"2027-05-01",
        b"general", b"notice", b"k1", upload, out.encode()), out)

    out = f"{folder}/download.txt"
    report("QelUrlDownloadKT", library.QelUrlDownloadKT(
        *no_proxy, f"{base}/download".encode(), f"file={served}".encode(), out.encode()), out)
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
