#!/usr/bin/python3
"""A model server for tests: HTTPS on 127.0.0.1 serving <12 hex>/<name> from a
folder, with Range support and faults scripted per path, and the same files
over plain HTTP on a second port. Both ports are ones the system hands out; once
both listen, it prints "ready HTTPS_PORT PLAIN_PORT" as its first line.

usage: model_server.py CERT KEY ROOT SCRIPT LOG

ROOT holds the served files under their URL paths. SCRIPT is a JSON file,
re-read whenever it changes, mapping a URL path to a list of actions that
successive requests of that path take in turn (then "ok"):
  "ok"          serve, honouring Range
  "cut:N"       serve, but close the connection once the file's byte N is sent
  "status:N"    answer status N with a short body
  "wrong"       serve with the file's first byte changed
  "stall:N"     send the headers and up to byte N, then send nothing for 5 s
  "full200"     ignore Range and send the whole file with 200
  "otherrange"  answer 206 for a range starting one byte early
  "laterrange"  answer 206 for a range starting one byte late
  "tohttp"      redirect (302) to the same path on the plain HTTP port
  "tohttps"     redirect (302) to the same path on the HTTPS port
  "extra"       send the file plus one more byte (announced in the length)
  "gzip"        serve (honouring Range) with the body gzip-compressed, whatever
                the request accepts
Every request is appended to LOG as one JSON line, with the scheme it came by.
"""
import gzip
import http.server
import json
import os
import ssl
import sys
import threading
import time

CERT, KEY, ROOT, SCRIPT, LOG = sys.argv[1:6]
PORTS = {}  # scheme: the port it is served on
lock = threading.Lock()
state = {"mtime": None, "queues": {}}


def next_action(path):
    with lock:
        try:
            mtime = os.stat(SCRIPT).st_mtime_ns
        except OSError:
            mtime = None
        if mtime != state["mtime"]:
            state["mtime"] = mtime
            try:
                with open(SCRIPT) as f:
                    state["queues"] = {k: list(v) for k, v in json.load(f).items()}
            except (OSError, ValueError):
                state["queues"] = {}
        queue = state["queues"].get(path, [])
        return queue.pop(0) if queue else "ok"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        action = next_action(self.path)
        with lock, open(LOG, "a") as log:
            log.write(json.dumps({"path": self.path, "scheme": self.server.scheme,
                                  "range": self.headers.get("Range"),
                                  "agent": self.headers.get("User-Agent"),
                                  "encoding": self.headers.get("Accept-Encoding"),
                                  "action": action}) + "\n")
        if action in ("tohttp", "tohttps"):
            port = PORTS[action[2:]]
            self.send_response(302)
            self.send_header("Location", "%s://127.0.0.1:%s%s" % (action[2:], port, self.path))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if action.startswith("status:"):
            body = b"no\n"
            self.send_response(int(action[7:]))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        local = os.path.join(ROOT, self.path.lstrip("/"))
        if ".." in self.path or not os.path.isfile(local):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(local, "rb") as f:
            data = f.read()
        if action == "wrong" and data:
            data = bytes([data[0] ^ 0xFF]) + data[1:]
        if action == "extra":
            data = data + b"!"
        start = 0
        rng = self.headers.get("Range")
        if rng and action != "full200":
            start = int(rng.split("=")[1].split("-")[0])
            if start >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            shown = start
            if action == "otherrange" and start > 0:
                shown = start - 1
            elif action == "laterrange":
                shown = start + 1
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (shown, len(data) - 1, len(data)))
            start = shown
        else:
            self.send_response(200)
        body = data[start:]
        if action == "gzip":
            body = gzip.compress(body)
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        limit = len(body)
        if action.startswith("cut:") or action.startswith("stall:"):
            limit = max(0, min(len(body), int(action.split(":")[1]) - start))
        sent = 0
        while sent < limit:
            chunk = body[sent:min(limit, sent + 65536)]
            self.wfile.write(chunk)
            sent += len(chunk)
        self.wfile.flush()
        if action.startswith("stall:"):
            time.sleep(5)
        if limit < len(body):
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass


plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
plain.daemon_threads = True
plain.scheme = "http"
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
server.scheme = "https"
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
PORTS.update(http=plain.server_address[1], https=server.server_address[1])
threading.Thread(target=plain.serve_forever, daemon=True).start()
print("ready %d %d" % (PORTS["https"], PORTS["http"]), flush=True)
server.serve_forever()
