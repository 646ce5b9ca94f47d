#!/usr/bin/env python3
"""The Linux-side peer of the Windows host: fixed replies on 127.0.0.1.
Prints "port N" once it listens.
  POST /binary     every byte value, then CR LF LF
  POST /text       "a\\nb\\r\\n", to show the text mode of the multipart replies
  POST /download   name=NAME: 200 with "Content-disposition: filename=NAME"
"""
import http.server
import sys
import urllib.parse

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
server.serve_forever()
