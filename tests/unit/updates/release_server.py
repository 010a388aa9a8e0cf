#!/usr/bin/python3
"""A release server for the update tests: HTTPS on an ephemeral loopback port.

Usage: release_server.py ROOT CERT KEY

Prints the port on the first line of standard output, then serves until it is
killed. Besides plain files it misbehaves on request, through the path:

  /files/NAME          the file ROOT/NAME
  /hops/N/NAME         N redirects in all, the last to /files/NAME
  /to-http/NAME        a redirect to http://127.0.0.1:PORT/files/NAME
  /no-length/NAME      the file without Content-Length (the body ends at close)
  /stall/NAME          the headers and 16 bytes of the file, then silence
  /status/CODE         an empty answer with that status
"""
import http.server
import os
import socketserver
import ssl
import sys
import threading

ROOT, CERT, KEY = sys.argv[1:4]
forever = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def read(self, name):
        path = os.path.join(ROOT, name)
        if "/" in name or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def do_GET(self):
        parts = self.path.lstrip("/").split("/")
        kind, rest = parts[0], parts[1:]
        if kind == "hops" and len(rest) == 2:
            hops = int(rest[0])
            self.redirect(f"/hops/{hops - 1}/{rest[1]}" if hops > 1 else f"/files/{rest[1]}")
            return
        if kind == "to-http" and len(rest) == 1:
            self.redirect(f"http://127.0.0.1:{self.server.server_address[1]}/files/{rest[0]}")
            return
        if kind == "status" and len(rest) == 1:
            self.send_response(int(rest[0]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = self.read(rest[0]) if len(rest) == 1 else None
        if kind not in ("files", "no-length", "stall") or body is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if kind == "no-length":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if kind == "stall":
            self.wfile.write(body[:16])
            self.wfile.flush()
            forever.wait()
            return
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that refuse our certificate or hang up are the point of some tests

    def get_request(self):
        sock, address = super().get_request()
        # The handshake happens in the handler's thread, so a client that
        # never completes one holds up nobody else.
        return context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
