"""Reports of the metrics service: POST /v1/metrics with "Authorization: Bearer <write token>".

Only a write token that this console issued at a pairing is accepted (401 otherwise); the body
must be a JSON object (400 otherwise). Each accepted report is shown as one line on the
console's standard output and appended to <data>/metrics-reports.log as
{"at", "pairing", "write_token_sha256", "report"}: the token itself is never written.
"""

import json
import threading

from pairing import now_text, token_digest
from routing import Answer, Route

REPORTS_FILE = "metrics-reports.log"
_lock = threading.Lock()


def _percent(report, section):
    value = report.get(section)
    value = value.get("percent") if isinstance(value, dict) else None
    return f"{value:.1f} %" if isinstance(value, (int, float)) else "?"


def receive(request, match):
    scheme, _, token = request.headers.get("Authorization", "").partition(" ")
    pairing = request.console.admin.pairing_of(token) if scheme == "Bearer" and token else None
    if pairing is None:
        return Answer.json(401, b'{"error":"unknown write token"}',
                           [("WWW-Authenticate", "Bearer")])
    try:
        report = json.loads(request.body)
    except ValueError:
        report = None
    if not isinstance(report, dict):
        return Answer.json(400, b'{"error":"the report must be a JSON object"}')
    host = report.get("host") if isinstance(report.get("host"), str) else "?"
    line = {"at": now_text(), "pairing": pairing,
            "write_token_sha256": token_digest(token), "report": report}
    with _lock, open(request.console.data / REPORTS_FILE, "a", encoding="utf-8") as log:
        log.write(json.dumps(line) + "\n")
    print(f"metrics report from {host} (pairing {pairing}): cpu {_percent(report, 'cpu')}, "
          f"memory {_percent(report, 'memory')}, disk {_percent(report, 'disk')}", flush=True)
    return Answer.json(200, b'{"ok":true}')


ROUTES = [
    Route(("POST",), r"/v1/metrics", receive),
]
