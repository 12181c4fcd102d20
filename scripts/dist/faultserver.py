#!/usr/bin/env python3
"""Fault-injecting HTTPS server for the update agent's tests.

Serves the files below --www as the distribution server does (Range answered
with 206, a start past the end with 416), over TLS with the run's test
certificate, and misbehaves where the path asks it to. A behaviour is a path
prefix; prefixes chain, and what follows them is the file's path below --www:

  /drop-after/N/once/PATH     headers for the whole answer, then the body stops
                              at byte N of the file and the connection closes
                              cleanly; only the first request for this URL,
                              later ones are answered in full (a resume works)
  /drop-after/N/always/PATH   the same for every request: the bytes from N on
                              never come (a Range from N on gets headers only)
  /reset-after/N/once/PATH    as drop-after, but ending with a TCP reset
  /reset-after/N/always/PATH
  /status/CODE/PATH           answers CODE (404, 500, 503, ...) with a short text
  /auth/USER/PASSWORD/PATH    401 with "WWW-Authenticate: Basic" unless the
                              request carries USER:PASSWORD
  /slow/BPS/PATH              the body at about BPS bytes a second
  /trickle/MS/WHICH/PATH      the body one byte every MS milliseconds: a
                              connection that never goes silent, yet never
                              gets anywhere. WHICH: all; ranges (206 answers
                              only); whole (200 answers to a request that
                              asked for a range, as with no-range); idx (.idx
                              files only)
  /stall/SECONDS/PATH         the headers, then nothing for SECONDS, then the body
  /corrupt/PATH               the right length, one byte in the middle of the
                              file changed
  /no-range/PATH              ignores Range: always 200 and the whole file
  /extend/N/PATH              the file as if N more bytes followed it (a file
                              longer than the one signed); its log line counts
                              the bytes sent while they go, and the socket's
                              send buffer is small, so the count is close to
                              what the client took
  /redirect-http/PATH         302 to http://localhost:PORT/PATH; this port
                              answers plain HTTP too, so a client that follows
                              the redirect does get the file
  /redirect/PATH              302 to https://localhost:PORT/PATH
  /tag/ANY/PATH               nothing; makes a URL new, so a `once` fires again
  /gate/NAME/PATH             the headers, then the body held until
                              /_control/open/NAME (at most 15 min); while
                              held it trickles 4 KiB a second, so a client
                              that drops a silent connection keeps it. An
                              open gate lets later requests through at once

  e.g. https://localhost:PORT/drop-after/1000/once/app/tovi/tovi.zip

As a proxy: CONNECT to localhost (any port) asks for a Basic login (407,
realm "tovi proxy") until the request carries tovi-proxy:pr0xy, then tunnels.

Control paths:
  /_control/reset   forgets the `once` URLs that fired and the gates (held
                    bodies go on), and clears the log
  /_control/open/NAME  opens the gate NAME: a test holds a download under
                    way until it has done what must happen meanwhile
  /_control/log     the requests since (control requests aside), one a line:
                    "METHOD PATH RANGE STATUS BODY-BYTES", RANGE "-" when
                    none; a dropped answer shows the bytes it sent

--untrusted-port serves the same on a second port with a localhost
certificate from a CA that no prefix trusts.
"""
import argparse
import base64
import os
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 64 * 1024
# A held body trickles: the update agent drops a connection that brings
# fewer than 32 KiB in 30 s.
TRICKLE = 4 * 1024
GATE_HOLD = 15 * 60


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.fired = set()
        self.log = []
        self.gates = {}

    def fire_once(self, key):
        with self.lock:
            if key in self.fired:
                return False
            self.fired.add(key)
            return True

    def record(self, line):
        with self.lock:
            self.log.append(line)

    def record_live(self, fmt):
        """A line whose byte count is filled in as it grows: returns its setter."""
        entry = [fmt, 0]
        with self.lock:
            self.log.append(entry)

        def update(sent):
            with self.lock:
                entry[1] = sent
        return update

    def lines(self):
        with self.lock:
            return [e if isinstance(e, str) else e[0] % e[1] for e in self.log]

    def gate(self, name):
        with self.lock:
            return self.gates.setdefault(name, threading.Event())

    def reset(self):
        with self.lock:
            self.fired.clear()
            self.log.clear()
            for gate in self.gates.values():
                gate.set()
            self.gates.clear()


STATE = State()


class Plan:
    """What a request's path prefixes ask for."""

    def __init__(self):
        self.cut_at = None  # absolute file offset where the body stops
        self.reset = False
        self.status = None
        self.auth = None
        self.bps = None
        self.trickle = 0.0  # seconds between single bytes
        self.trickle_which = "all"
        self.stall = 0.0
        self.corrupt = False
        self.no_range = False
        self.extend = 0
        self.redirect = None
        self.gate = None
        self.path = ""


def parse(path):
    plan = Plan()
    segs = path.split("/")[1:]
    i = 0
    once_key = path

    def need(n):
        if i + n >= len(segs):
            raise ValueError("behaviour %r needs %d value(s)" % (segs[i], n))

    while i < len(segs):
        s = segs[i]
        if s in ("drop-after", "reset-after"):
            need(2)
            n, when = int(segs[i + 1]), segs[i + 2]
            if when not in ("once", "always"):
                raise ValueError("drop-after: 'once' or 'always', not %r" % when)
            if when == "always" or STATE.fire_once(once_key + "#" + str(i)):
                plan.cut_at = n
                plan.reset = s == "reset-after"
            i += 3
        elif s == "status":
            need(1)
            plan.status = int(segs[i + 1])
            i += 2
        elif s == "auth":
            need(2)
            plan.auth = (segs[i + 1], segs[i + 2])
            i += 3
        elif s == "slow":
            need(1)
            plan.bps = max(1, int(segs[i + 1]))
            i += 2
        elif s == "trickle":
            need(2)
            plan.trickle = max(1, int(segs[i + 1])) / 1000.0
            plan.trickle_which = segs[i + 2]
            if plan.trickle_which not in ("all", "ranges", "whole", "idx"):
                raise ValueError("trickle: all, ranges, whole or idx, not %r" % plan.trickle_which)
            i += 3
        elif s == "stall":
            need(1)
            plan.stall = float(segs[i + 1])
            i += 2
        elif s == "tag":
            need(1)
            i += 2
        elif s == "gate":
            need(1)
            plan.gate = STATE.gate(segs[i + 1])
            i += 2
        elif s == "corrupt":
            plan.corrupt = True
            i += 1
        elif s == "no-range":
            plan.no_range = True
            i += 1
        elif s == "extend":
            need(1)
            plan.extend = int(segs[i + 1])
            i += 2
        elif s in ("redirect-http", "redirect"):
            plan.redirect = "http" if s == "redirect-http" else "https"
            plan.path = "/" + "/".join(segs[i + 1:])
            return plan
        else:
            break
    rest = segs[i:]
    if any(r in ("", ".", "..") or "\\" in r for r in rest):
        raise ValueError("bad path")
    plan.path = "/" + "/".join(rest)
    return plan


def parse_range(header, size):
    """(start, end) inclusive, None for no usable range, or 'unsatisfiable'."""
    if not header or not header.startswith("bytes=") or "," in header:
        return None
    first, _, last = header[6:].strip().partition("-")
    try:
        if first == "":
            n = int(last)
            return (max(0, size - n), size - 1) if n > 0 else "unsatisfiable"
        start = int(first)
        end = int(last) if last else size - 1
    except ValueError:
        return None
    if start >= size:
        return "unsatisfiable"
    return (start, min(end, size - 1)) if end >= start else None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tovi-fault"
    sys_version = ""

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def do_HEAD(self):
        self.answer(head=True)

    def do_GET(self):
        self.answer(head=False)

    def do_CONNECT(self):
        want = "Basic " + base64.b64encode(b"tovi-proxy:pr0xy").decode()
        if self.headers.get("Proxy-Authorization", "") != want:
            return self.plain(407, "proxy login required", [("Proxy-Authenticate", 'Basic realm="tovi proxy"')])
        host, _, port = self.path.rpartition(":")
        if host not in ("localhost", "127.0.0.1") or not port.isdigit():
            return self.plain(403, "this proxy reaches localhost only")
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
        except OSError:
            return self.plain(502, "cannot connect")
        self.send_response(200, "Connection established")
        self.end_headers()
        self.record(200, 0)
        self.close_connection = True

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(CHUNK)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        back = threading.Thread(target=pump, args=(upstream, self.connection), daemon=True)
        back.start()
        pump(self.connection, upstream)
        back.join()
        upstream.close()

    def plain(self, code, text, headers=(), log=True):
        body = (text + "\n").encode()
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        if log:
            self.record(code, len(body))

    def record(self, code, sent):
        STATE.record("%s %s %s %d %d" % (self.command, self.path, self.headers.get("Range", "-"), code, sent))

    def answer(self, head):
        path = self.path.split("?", 1)[0]
        if path == "/_control/reset":
            STATE.reset()
            return self.plain(200, "reset", log=False)
        if path == "/_control/log":
            return self.plain(200, "\n".join(STATE.lines()), log=False)
        if path.startswith("/_control/open/") and len(path) > len("/_control/open/"):
            STATE.gate(path[len("/_control/open/"):]).set()
            return self.plain(200, "open", log=False)
        try:
            plan = parse(path)
        except ValueError as e:
            return self.plain(400, str(e))

        if plan.auth:
            want = "Basic " + base64.b64encode(("%s:%s" % plan.auth).encode()).decode()
            if self.headers.get("Authorization", "") != want:
                return self.plain(401, "authorization required", [("WWW-Authenticate", 'Basic realm="tovi test"')])
        if plan.status:
            return self.plain(plan.status, "status %d as asked" % plan.status)
        if plan.redirect:
            port = self.server.server_address[1]
            return self.plain(302, "moved", [("Location", "%s://localhost:%d%s" % (plan.redirect, port, plan.path))])

        root = self.server.www
        file = os.path.realpath(os.path.join(root, plan.path.lstrip("/")))
        if not file.startswith(root + os.sep) or not os.path.isfile(file):
            return self.plain(404, "not found")
        size = os.path.getsize(file) + plan.extend
        rng = None if plan.no_range else parse_range(self.headers.get("Range"), size)
        if rng == "unsatisfiable":
            return self.plain(416, "range not satisfiable", [("Content-Range", "bytes */%d" % size)])
        start, end = rng if rng else (0, size - 1)
        self.send_response(206 if rng else 200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(end - start + 1))
        self.send_header("Accept-Ranges", "none" if plan.no_range else "bytes")
        if rng:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.end_headers()
        if head:
            return self.record(206 if rng else 200, 0)

        if plan.trickle and not (plan.trickle_which == "all" or (plan.trickle_which == "ranges" and rng) or
                                 (plan.trickle_which == "whole" and not rng and self.headers.get("Range")) or
                                 (plan.trickle_which == "idx" and plan.path.endswith(".idx"))):
            plan.trickle = 0.0
        stop = end + 1 if plan.cut_at is None else max(start, min(end + 1, plan.cut_at))
        flip = size // 2 if plan.corrupt else -1
        sent = 0
        live = None
        if plan.extend:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 128 * 1024)
            live = STATE.record_live("%s %s %s %d %%d" % (self.command, self.path, self.headers.get("Range", "-"),
                                                           206 if rng else 200))
        if plan.stall:
            time.sleep(plan.stall)
        try:
            with open(file, "rb") as f:
                f.seek(min(start, size - plan.extend))
                pos = start
                step = 1 if plan.trickle else CHUNK if not plan.bps else max(1, min(CHUNK, plan.bps // 10))
                held_until = time.monotonic() + GATE_HOLD
                while pos < stop:
                    held = plan.gate is not None and not plan.gate.is_set() and time.monotonic() < held_until
                    data = bytearray(f.read(min(TRICKLE if held else step, stop - pos)))
                    if not data:
                        data = bytearray(b"\x5a" * min(CHUNK, stop - pos))
                    if pos <= flip < pos + len(data):
                        data[flip - pos] ^= 0xFF
                    # Paced before each block, so the answer is logged as
                    # soon as its last byte is out.
                    if held:
                        plan.gate.wait(1.0)
                    elif plan.bps:
                        time.sleep(len(data) / plan.bps)
                    elif plan.trickle:
                        time.sleep(plan.trickle)
                    self.wfile.write(data)
                    if plan.trickle:
                        self.wfile.flush()
                    pos += len(data)
                    sent += len(data)
                    if live:
                        live(sent)
        except (ConnectionError, ssl.SSLError, OSError):
            self.close_connection = True
        if not live:
            self.record(206 if rng else 200, sent)
        if plan.cut_at is not None and stop < end + 1:
            self.close_connection = True
            if plan.reset:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, context, www):
        self.context = context
        self.www = os.path.realpath(www)
        super().__init__(("127.0.0.1", port), Handler)

    def finish_request(self, request, client_address):
        # TLS or plain HTTP on one port, told apart by the first byte (a TLS
        # handshake record starts with 0x16): redirect-http needs a plain
        # HTTP server to point at.
        request.settimeout(30)
        try:
            first = request.recv(1, socket.MSG_PEEK)
            if first == b"\x16":
                request = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        try:
            self.RequestHandlerClass(request, client_address, self)
        except (OSError, ssl.SSLError):
            pass
        finally:
            # Closed here, not left to the collector: a reset-after's RST
            # and a drop's FIN must go out now.
            request.close()

    def shutdown_request(self, request):
        try:
            request.close()
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--untrusted-port", type=int)
    ap.add_argument("--tls", required=True, help="folder made by ca.sh")
    ap.add_argument("--www", required=True)
    args = ap.parse_args()

    servers = []
    for port, name in ((args.port, "server"), (args.untrusted_port, "untrusted")):
        if not port:
            continue
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(args.tls, name + ".pem"), os.path.join(args.tls, name + ".key"))
        servers.append(Server(port, ctx, args.www))
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    done.wait()
    for s in servers:
        s.server_close()


if __name__ == "__main__":
    main()
