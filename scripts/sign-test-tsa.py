#!/usr/bin/env python3
"""A throwaway RFC 3161 timestamp server on loopback for the signing test:
answers each query with `openssl ts -reply`.

    sign-test-tsa.py DIR     DIR holds tsa.cnf, tsa.key, tsa.pem; the port
                             is written to DIR/port once it listens"""
import http.server
import os
import subprocess
import sys
import tempfile

DIR = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "q"), "wb") as f:
                f.write(query)
            r = subprocess.run(["openssl", "ts", "-reply", "-config", os.path.join(DIR, "tsa.cnf"),
                                "-queryfile", os.path.join(tmp, "q"), "-inkey", os.path.join(DIR, "tsa.key"),
                                "-signer", os.path.join(DIR, "tsa.pem"), "-out", os.path.join(tmp, "r")],
                               capture_output=True, cwd=DIR)
            body = open(os.path.join(tmp, "r"), "rb").read() if r.returncode == 0 else b""
        self.send_response(200 if body else 500)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(os.path.join(DIR, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.replace(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
server.serve_forever()
