"""Pairing a Mac with the stand-in console: the admin login and the pairing request.

  POST /admin/login     body {"password": TEXT}, "Content-Type: application/json" and an
                        "Origin" equal to the console's own origin. The right password answers
                        200 and sets the session cookie (HttpOnly, Secure, SameSite=Strict,
                        10 minutes, in the console's memory only); a wrong one answers 401.
  POST /admin/mac/pair  needs the session cookie and the same "Origin"; answers 200 with
                        {"write_token": ..., "worker_token": ...}, both fresh random texts of
                        43 characters.

The admin password is made at the first start with a data folder and kept in
<data>/admin-password (mode 0600); the console never prints or logs it (scripts/run shows it
to the user). Issued write tokens are remembered only as SHA-256 digests, in
<data>/issued-tokens.json (0600), so that the metrics route accepts exactly those, also after
a restart of the console.
"""

import datetime
import hashlib
import hmac
import http.cookies
import json
import os
import secrets
import tempfile
import threading
import time
from pathlib import Path

from routing import Answer, Route

PASSWORD_FILE = "admin-password"
ISSUED_FILE = "issued-tokens.json"
COOKIE = "tallowbay_admin"
SESSION_SECONDS = 600
SESSIONS_FILE = "issued-sessions.txt"  # only with record_sessions (tests of leaks)
TOKEN_BYTES = 32  # 43 characters of URL-safe Base64


def _write_private(path, data, replace=True):
    """Writes data to path through a 0600 temporary file: renamed over path, or (replace
    False) linked to it only when path does not exist yet. False when path was there."""
    path = Path(path)
    handle, scratch = tempfile.mkstemp(prefix=f".{path.name}.", dir=path.parent)
    try:
        with os.fdopen(handle, "wb") as stream:
            stream.write(data)
        if replace:
            os.replace(scratch, path)
            return True
        try:
            os.link(scratch, path)
            return True
        except FileExistsError:
            return False
    finally:
        if os.path.exists(scratch):
            os.unlink(scratch)


def token_digest(token):
    return hashlib.sha256(token.encode("utf-8")).hexdigest()


def now_text():
    at = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")
    return at.replace("+00:00", "Z")


class Admin:
    """The admin password, the login sessions and the issued tokens of one data folder."""

    def __init__(self, data, record_sessions=False):
        self.data = Path(data)
        self.record_sessions = record_sessions
        self.password_file = self.data / PASSWORD_FILE
        self.issued_file = self.data / ISSUED_FILE
        self.password = self._password()
        self._sessions = {}  # cookie value -> expiry (monotonic seconds)
        self._lock = threading.Lock()

    def _password(self):
        # Consoles starting together on one data folder all end up with the first password.
        _write_private(self.password_file, (secrets.token_urlsafe(15) + "\n").encode(),
                       replace=False)
        os.chmod(self.password_file, 0o600)
        return self.password_file.read_text(encoding="utf-8").strip()

    def log_in(self, password):
        """A new session cookie value, or None for a wrong password."""
        if not hmac.compare_digest(password.encode("utf-8"), self.password.encode("utf-8")):
            return None
        session = secrets.token_urlsafe(32)
        now = time.monotonic()
        with self._lock:
            self._sessions = {key: end for key, end in self._sessions.items() if end > now}
            self._sessions[session] = now + SESSION_SECONDS
            if self.record_sessions:
                # For tests that look for the cookie where it must not be: one value a line.
                handle = os.open(self.data / SESSIONS_FILE,
                                 os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
                with os.fdopen(handle, "a", encoding="utf-8") as stream:
                    stream.write(session + "\n")
        return session

    def has_session(self, session):
        with self._lock:
            end = self._sessions.get(session)
        return end is not None and end > time.monotonic()

    def issue(self):
        """Fresh tokens; the write token's digest is recorded with its pairing number."""
        tokens = {"write_token": secrets.token_urlsafe(TOKEN_BYTES),
                  "worker_token": secrets.token_urlsafe(TOKEN_BYTES)}
        with self._lock:
            issued = self.issued()
            issued.append({"pairing": len(issued) + 1, "at": now_text(),
                           "write_token_sha256": token_digest(tokens["write_token"])})
            _write_private(self.issued_file, json.dumps({"write_tokens": issued}).encode())
        return tokens

    def issued(self):
        """The records of every issued write token, oldest first."""
        try:
            return json.loads(self.issued_file.read_text())["write_tokens"]
        except FileNotFoundError:
            return []

    def pairing_of(self, token):
        """The pairing number that issued this write token, or None."""
        digest = token_digest(token)
        for record in self.issued():
            if hmac.compare_digest(record["write_token_sha256"], digest):
                return record["pairing"]
        return None


def _refusal(status, reason):
    return Answer.json(status, json.dumps({"error": reason}).encode())


def _origin_refusal(request):
    if request.headers.get("Origin") != request.console.origin:
        return _refusal(403, "the Origin header must be this console's origin")
    return None


def _json_object(request):
    content_type = request.headers.get("Content-Type", "")
    if content_type.split(";")[0].strip().lower() != "application/json":
        return None, _refusal(415, "the body must be application/json")
    try:
        value = json.loads(request.body)
    except ValueError:
        return None, _refusal(400, "the body is not JSON")
    if not isinstance(value, dict):
        return None, _refusal(400, "the body must be a JSON object")
    return value, None


def _session_cookie(request):
    jar = http.cookies.SimpleCookie()
    for header in request.headers.get_all("Cookie") or []:
        try:
            jar.load(header)
        except http.cookies.CookieError:
            continue
    morsel = jar.get(COOKIE)
    return morsel.value if morsel is not None else None


def log_in(request, match):
    refusal = _origin_refusal(request)
    if refusal:
        return refusal
    body, refusal = _json_object(request)
    if refusal:
        return refusal
    password = body.get("password")
    if not isinstance(password, str):
        return _refusal(400, "password must be a string")
    session = request.console.admin.log_in(password)
    if session is None:
        return _refusal(401, "wrong password")
    cookie = (f"{COOKIE}={session}; Path=/admin; Max-Age={SESSION_SECONDS}; "
              "HttpOnly; Secure; SameSite=Strict")
    return Answer.json(200, b'{"ok":true}', [("Set-Cookie", cookie)])


def pair(request, match):
    refusal = _origin_refusal(request)
    if refusal:
        return refusal
    session = _session_cookie(request)
    if session is None or not request.console.admin.has_session(session):
        return _refusal(401, "log in first")
    _, refusal = _json_object(request)
    if refusal:
        return refusal
    tokens = request.console.admin.issue()
    return Answer.json(200, json.dumps(tokens, separators=(",", ":")).encode())


ROUTES = [
    Route(("POST",), r"/admin/login", log_in),
    Route(("POST",), r"/admin/mac/pair", pair),
]
