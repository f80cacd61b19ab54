#!/usr/bin/env python3
"""A stand-in for the maker's feed: serves a folder over HTTPS with a certificate of the
test's own CA. Usage: feed_server.py ADDR PORT FOLDER CERT KEY [DELAY]. Prints "ready" once
it listens; each request's path is appended to FOLDER/../requests.log, and each answer waits
DELAY seconds (a slow feed)."""
import http.server
import os
import ssl
import sys
import time

addr, port, folder, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
delay = float(sys.argv[6]) if len(sys.argv) > 6 else 0.0
log = os.path.join(os.path.dirname(os.path.abspath(folder)), "requests.log")


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=folder, **kw)

    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        time.sleep(delay)
        super().do_GET()

    def log_message(self, *a):
        pass


srv = http.server.ThreadingHTTPServer((addr, port), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("ready", flush=True)
srv.serve_forever()
