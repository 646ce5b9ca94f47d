#!/usr/bin/env python3
"""The Linux-side peer of the Windows hosts: fixed replies on 127.0.0.1, over
HTTP and, with a certificate, over HTTPS on a second port.
  scripted_server.py [RECORD_DIR [CERT KEY]]
Prints "port N" once it listens, then "tls N" when it serves HTTPS too.
  POST /binary     every byte value, then CR LF LF
  POST /text       "a\\nb\\r\\n", to show the text mode of the multipart replies
  POST /download   name=NAME: 200 with "Content-disposition: filename=NAME"
  POST /echo       the request body, which is also written to RECORD_DIR/echo.bin
"""
import http.server
import os
import ssl
import sys
import threading
import urllib.parse

RECORD_DIR = sys.argv[1] if len(sys.argv) > 1 else None

BINARY = bytes(range(256)) + b"\r\n\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        headers = []
        if self.path == "/binary":
            reply = BINARY
        elif self.path == "/text":
            reply = b"a\nb\r\n"
        elif self.path == "/download":
            name = urllib.parse.parse_qs(body.decode("latin-1")).get("name", [""])[0]
            headers.append(("Content-disposition", "filename=" + name))
            reply = BINARY
        elif self.path == "/echo":
            if RECORD_DIR:
                with open(os.path.join(RECORD_DIR, "echo.bin"), "wb") as record:
                    record.write(body)
            reply = body
        else:
            self.send_error(404)
            return
        self.send_response(200)
        for key, value in headers:
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(reply)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, format, *args):
        sys.stderr.write("%s\n" % (format % args))


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("port", server.server_address[1], flush=True)
if len(sys.argv) > 3:
    tls = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    tls.socket = context.wrap_socket(tls.socket, server_side=True)
    threading.Thread(target=tls.serve_forever, daemon=True).start()
    print("tls", tls.server_address[1], flush=True)
server.serve_forever()
