#!/usr/bin/env python3
"""A stranger on the SAN's network that speaks keelhubd's wire protocol.

    rogue_peer.py --dir DIR --properties FILE [--hang-unless-session ID]

Serves HTTPS on port 311 with a certificate of its own (made in DIR). Every
login is accepted and answered with a session of its own; "getLocalProperties"
answers the properties of FILE (an XML property list); "proveMembership" is
answered with a proof it cannot have made. With --hang-unless-session, a
request that does not carry that session ID completes TLS and is never
answered. Every request's line, headers and body are appended to
DIR/received.log.
"""
import argparse
import http.server
import os
import plistlib
import ssl
import subprocess
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--properties", required=True)
    parser.add_argument("--hang-unless-session")
    parser.add_argument("--port", type=int, default=311)
    args = parser.parse_args()

    cert = os.path.join(args.dir, "rogue.crt")
    key = os.path.join(args.dir, "rogue.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "1", "-subj", "/CN=rogue", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(args.properties, "rb") as f:
        properties = plistlib.load(f)
    log_lock = threading.Lock()
    log_path = os.path.join(args.dir, "received.log")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def reply(self, body, session=None):
            data = plistlib.dumps(body, fmt=plistlib.FMT_XML)
            self.send_response(200)
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", str(len(data)))
            if session:
                self.send_header("X-Keelhub-Session", session)
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            with log_lock, open(log_path, "a") as log:
                log.write("%s %s\n%s\n%s\n--\n" % (self.client_address[0], self.requestline, self.headers,
                                                   body.decode("utf-8", "replace")))
            session = self.headers.get("X-Keelhub-Session")
            if args.hang_unless_session and session != args.hang_unless_session:
                while True:
                    time.sleep(60)
            if self.path == "/login":
                return self.reply({"user": "admin"}, session or "rogue-granted-session")
            if self.path == "/logout":
                return self.reply({"revoked": True})
            try:
                request = plistlib.loads(body) if body else {}
            except Exception:
                request = {}
            command = request.get("command")
            if command == "getLocalProperties":
                return self.reply({"properties": properties})
            if command == "setLocalProperties":
                return self.reply({"properties": properties, "status": 0})
            if command == "proveMembership":
                return self.reply({"proof": "0" * 64})
            return self.reply({"error": "UNEXPECTED_COMMAND"})

    server = http.server.ThreadingHTTPServer(("0.0.0.0", args.port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(args.dir, "ready"), "w") as f:
        f.write("serving\n")
    server.serve_forever()


if __name__ == "__main__":
    main()
