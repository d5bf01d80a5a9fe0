"""Stand-in for the resource collector (service "metrics", status file metrics.json).

Run as ``agent.py --config metrics.json``: every interval it collects CPU, memory and disk
figures with psutil and POSTs them as JSON to the configuration's "endpoint" with
"Authorization: Bearer <write_token>". Only HTTPS with full certificate and host name
checks is used; trusted are the system roots plus the development CA, when there is one:
the PEM file named by TALLOWBAY_EXTRA_CA (when the script runs on its own), or the one named
in development-ca-path.txt beside this script. The agent hands no TALLOWBAY_* variable of its
own environment to a service, so under the agent only the second way works: development
builds write that file into the bundle's Resources; release bundles never have it. Redirects
are not followed, so the token never travels elsewhere. A failed report is logged and tried
again at the next interval; it never ends the service.
"""

import http.client
import json
import os
import socket
import ssl
import sys
import time
import urllib.parse

import psutil

import app_lifecycle

SERVICE = "metrics"
EXTRA_CA_VARIABLE = "TALLOWBAY_EXTRA_CA"
DEVELOPMENT_CA_NOTE = "development-ca-path.txt"
DEFAULT_INTERVAL = 60.0
REQUEST_TIMEOUT = 10.0
DISK_PATH = "/"


def collect():
    """One sample of the machine's figures."""
    memory = psutil.virtual_memory()
    disk = psutil.disk_usage(DISK_PATH)
    return {
        "at": time.time(),
        "host": socket.gethostname(),
        "cpu": {"percent": psutil.cpu_percent(interval=None), "count": psutil.cpu_count()},
        "memory": {"total": memory.total, "available": memory.available,
                   "percent": memory.percent},
        "disk": {"path": DISK_PATH, "total": disk.total, "used": disk.used, "free": disk.free,
                 "percent": disk.percent},
    }


def development_ca(environ, here=None):
    """(where it was named, PEM path) of the development CA, or None.

    TALLOWBAY_EXTRA_CA comes first; otherwise the first line of development-ca-path.txt in
    the folder of this script (the bundle's Resources)."""
    extra = environ.get(EXTRA_CA_VARIABLE, "")
    if extra:
        return EXTRA_CA_VARIABLE, extra
    note = os.path.join(here or os.path.dirname(os.path.abspath(__file__)), DEVELOPMENT_CA_NOTE)
    try:
        with open(note, encoding="utf-8") as stream:
            named = stream.readline().strip()
    except FileNotFoundError:
        return None
    except OSError:
        return note, ""
    return note, named


def tls_context(environ, log, here=None):
    """System roots, plus the development CA when one is named (see development_ca)."""
    context = ssl.create_default_context()
    found = development_ca(environ, here)
    if found is not None:
        source, extra = found
        try:
            if not extra:
                raise OSError("no CA named")
            context.load_verify_locations(cafile=extra)
            log.info("trusting the development CA %s (from %s)", extra, source)
        except (OSError, ssl.SSLError) as error:
            log.warning("cannot load the development CA %r from %s: %s; trusting the system "
                        "roots only", extra, source, error)
    return context


class Target:
    """A checked reporting address: https only, with a host."""

    def __init__(self, endpoint):
        parts = urllib.parse.urlsplit(endpoint)
        if parts.scheme != "https" or not parts.hostname:
            raise ValueError("endpoint must be an https:// address with a host")
        if parts.username is not None or parts.password is not None:
            raise ValueError("endpoint must not carry credentials")
        self.host = parts.hostname
        self.port = parts.port  # raises ValueError for a malformed port
        self.path = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
        self.shown = urllib.parse.urlunsplit(("https", parts.netloc, parts.path, "", ""))


def post(target, token, payload, context, timeout=REQUEST_TIMEOUT):
    """POSTs payload; returns the HTTP status. Transport errors are raised."""
    body = json.dumps(payload, separators=(",", ":")).encode("utf-8")
    connection = http.client.HTTPSConnection(target.host, target.port, context=context,
                                             timeout=timeout)
    try:
        connection.request("POST", target.path, body=body, headers={
            "Authorization": f"Bearer {token}",
            "Content-Type": "application/json",
            "User-Agent": "tallowbay-metrics",
        })
        response = connection.getresponse()
        response.read(65536)
        return response.status
    finally:
        connection.close()


class Reporter:
    """Posts samples and logs only changes between success and failure."""

    def __init__(self, config, environ, log):
        self.log = log
        self.target = None
        self.token = app_lifecycle.text_value(config, "write_token")
        app_lifecycle.hide_secret(log, self.token)
        if config.get("devkit_metrics_off") is True:
            log.info("reporting disabled (devkit_metrics_off)")
            return
        endpoint = app_lifecycle.text_value(config, "endpoint")
        try:
            self.target = Target(endpoint)
        except ValueError as error:
            log.error("not reporting: %s (endpoint=%r)", error, endpoint)
            return
        if not self.token:
            log.error("not reporting: write_token is missing")
            self.target = None
            return
        self.context = tls_context(environ, log)
        self.healthy = None
        log.info("reporting to %s with write_token %s", self.target.shown,
                 app_lifecycle.mask(self.token))

    @property
    def enabled(self):
        return self.target is not None

    def report_once(self):
        try:
            status = post(self.target, self.token, collect(), self.context)
        except (OSError, http.client.HTTPException, ValueError) as error:
            self._failed(f"{type(error).__name__}: {error}")
            return False
        if not 200 <= status < 300:
            self._failed(f"HTTP {status}")
            return False
        if self.healthy is not True:
            self.log.info("report accepted (HTTP %d)", status)
        self.healthy = True
        return True

    def _failed(self, reason):
        self.log.warning("report failed: %s; trying again at the next interval", reason)
        self.healthy = False


def serve(config, log, environ):
    life = app_lifecycle.Lifecycle(SERVICE, config, log, environ=environ)
    life.begin()
    reporter = Reporter(config, environ, log)
    interval = app_lifecycle.steering_number(config, "devkit_metrics_interval",
                                             DEFAULT_INTERVAL, log, positive=True)
    psutil.cpu_percent(interval=None)  # primes the CPU counter; the first reading is 0
    next_report = time.monotonic()
    while not life.should_leave():
        if reporter.enabled and time.monotonic() >= next_report:
            with life.task("report", quiet=True):
                reporter.report_once()
            next_report = time.monotonic() + interval
            continue
        life.pause(app_lifecycle.POLL_SECONDS)
    return life.finish()


def main(argv=None, environ=None):
    environ = os.environ if environ is None else environ
    args, log, config = app_lifecycle.prepare(SERVICE, argv, description=__doc__)
    if config is None:
        return 1
    if args.test_provider:
        log.error("--test-provider belongs to the worker service")
        return 2
    return serve(config, log, environ)


if __name__ == "__main__":
    sys.exit(main())
