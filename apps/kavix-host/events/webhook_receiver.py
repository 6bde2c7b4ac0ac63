#!/usr/bin/env python3
"""A webhook receiver to try the host's webhooks with: checks each delivery's
signature and timestamp and prints the event.
    webhook_receiver.py PORT SECRET"""
import hashlib
import hmac
import http.server
import sys
import time

if len(sys.argv) != 3:
    sys.exit(__doc__)
PORT, SECRET = int(sys.argv[1]), sys.argv[2].encode()


class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        stamp = self.headers.get("X-Kavix-Timestamp", "")
        good = "v1=" + hmac.new(SECRET, stamp.encode() + b"." + body, hashlib.sha256).hexdigest()
        fresh = stamp.isdigit() and abs(time.time() - int(stamp)) < 300
        ok = fresh and hmac.compare_digest(good, self.headers.get("X-Kavix-Signature", ""))
        print("verified" if ok else "REFUSED", self.headers.get("X-Kavix-Event-Id"), body.decode(errors="replace"),
              flush=True)
        self.send_response(204 if ok else 401)
        self.end_headers()

    def log_message(self, *args):
        pass


http.server.HTTPServer(("127.0.0.1", PORT), Hook).serve_forever()
