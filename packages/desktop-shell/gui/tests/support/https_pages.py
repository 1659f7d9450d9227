#!/usr/bin/env python3
"""A local https server for the popup tests: https_pages.py CERT KEY.

Listens on an ephemeral port of both loopback addresses (the popup hosts are
"*.localhost" names, which resolve to ::1 and 127.0.0.1), prints the port on a line of
its own, then answers every GET with a small page titled "https <path>".
"""
import http.server
import socket
import ssl
import sys


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?")[0]
        body = ("<!doctype html><html><head><title>https %s</title></head>"
                "<body style='margin:0;background:#fff'><p>popup</p></body></html>" % path).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class DualStackServer(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def main():
    server = DualStackServer(("::", 0), Page)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
