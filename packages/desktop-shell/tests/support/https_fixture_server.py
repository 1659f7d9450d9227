#!/usr/bin/python3
"""A loopback https server for the updater's tests and benchmarks.

https_fixture_server.py CERT KEY ROOT LOG: serves the files under ROOT on 127.0.0.1 (a
free port, printed as one line on standard output once listening) and appends each
request's path to LOG. Paths under "/cut/" send the file's full length but only half its
bytes, then close the connection. "/redirect-http/NAME" redirects to the plain-http
address of NAME. "/endless/NAME" sends a body without a length (64 MiB of zeros, then
the connection closes): endless to a client that caps what it takes. "/trickle/NAME"
sends a body without a length one byte every 50 ms for 30 s, then closes.
"""
import http.server
import os
import ssl
import sys
import time

cert, key, root, log = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        path = self.path.split("?", 1)[0]
        if path.startswith("/redirect-http/"):
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/%s" % (self.server.server_port, path[15:]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path.startswith("/endless/") or path.startswith("/trickle/"):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                if path.startswith("/endless/"):
                    for _ in range(64):
                        self.wfile.write(bytes(1 << 20))
                else:
                    for _ in range(600):
                        self.wfile.write(b"x")
                        self.wfile.flush()
                        time.sleep(0.05)
            except OSError:
                pass
            return
        cut = path.startswith("/cut/")
        name = os.path.join(root, (path[5:] if cut else path[1:]))
        if not os.path.isfile(name):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = os.path.getsize(name)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        left = size // 2 if cut else size
        with open(name, "rb") as f:
            while left > 0:
                chunk = f.read(min(left, 1 << 20))
                if not chunk:
                    break
                self.wfile.write(chunk)
                left -= len(chunk)
        if cut:
            self.wfile.flush()
            self.close_connection = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_port, flush=True)
server.serve_forever()
