#!/usr/bin/python3
"""The stand-in web console: an HTTPS server on the loopback addresses.

Usage: console.py [--port N] [--host H] [--ca-dir DIR] [--data DIR] [--ready-file PATH]
                  [--publish-from DIR] [--verbose]

Serves the routes of its feature modules (update_channel.py, pairing.py, metrics.py) over HTTP/1.1 with a
Content-Length on every answer but an endless one (a fault). Around every route it keeps a request log and applies the
switchable faults of faults.py. See README.md in this folder.

Needs Debian's /usr/bin/python3 with python3-cryptography.
"""

import sys

sys.dont_write_bytecode = True  # keep the source folder clean when run without -B

import argparse
import datetime
import errno
import http.server
import ipaddress
import json
import os
import select
import shutil
import signal
import socket
import socketserver
import ssl
import tempfile
import threading
import time
import traceback
from pathlib import Path

import certificates
import faults
import metrics
import pairing
import update_channel
from routing import Answer, Request, dispatch

ROOT = Path(__file__).resolve().parents[2]
STATE = ROOT / "devkit" / "state" / "console"
ROUTES = [*update_channel.ROUTES, *pairing.ROUTES, *metrics.ROUTES]

CHUNK_BYTES = 1024 * 1024
MAX_REQUEST_BODY = 1024 * 1024
HANDSHAKE_SECONDS = 10
IDLE_SECONDS = 60
BIND_ATTEMPTS = 20


def note(message):
    print(f"console: {message}", file=sys.stderr, flush=True)


def copy_atomically(source, target):
    handle, scratch = tempfile.mkstemp(prefix=f".{target.name}.", dir=target.parent)
    try:
        with os.fdopen(handle, "wb") as sink, open(source, "rb") as stream:
            shutil.copyfileobj(stream, sink, CHUNK_BYTES)
        os.chmod(scratch, 0o644)
        os.replace(scratch, target)
    except BaseException:
        os.unlink(scratch)
        raise


class Console:
    """What every request handler shares: folders, the request log, the stop signal."""

    def __init__(self, data, verbose=False, record_sessions=False):
        self.data = certificates.make_private_folder(data)
        self.releases = self.data / "releases"
        self.releases.mkdir(mode=0o700, exist_ok=True)
        self.faults_file = self.data / "faults.json"
        self.log_file = self.data / "requests.log"
        self.verbose = verbose
        self.admin = pairing.Admin(self.data, record_sessions)
        self.origin = None  # "https://localhost:<port>" once listening
        self.stopping = threading.Event()
        self._log_lock = threading.Lock()

    def publish_from(self, folder):
        folder = Path(folder)
        names = sorted(path.name for path in folder.iterdir()
                       if path.name == "latest.json" or path.suffix == ".zip")
        # Archives first, so the manifest never names an archive that is not there yet.
        for name in sorted(names, key=lambda name: name == "latest.json"):
            copy_atomically(folder / name, self.releases / name)
        return names

    def record(self, method, path, status, sent, headers):
        """Appends one line to requests.log; called before the answer goes out, so a client
        that has an answer in hand always finds its line."""
        at = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")
        entry = {"method": method, "path": path, "status": status, "bytes": sent,
                 "at": at.replace("+00:00", "Z")}
        for name in ("Range", "If-Range"):
            if headers.get(name) is not None:
                entry[name.lower().replace("-", "_")] = headers[name]
        line = json.dumps(entry) + "\n"
        with self._log_lock, open(self.log_file, "a", encoding="utf-8") as log:
            log.write(line)
            log.flush()

    def record_sent(self, method, path, sent):
        """Appends one line to sent.log once an answer has ended: the body bytes that really
        went out, also when the client left or a fault cut the answer short."""
        line = json.dumps({"method": method, "path": path, "sent": sent}) + "\n"
        with self._log_lock, open(self.data / "sent.log", "a", encoding="utf-8") as log:
            log.write(line)


class ClientGone(Exception):
    """The client closed the connection or the console is stopping."""


class ConsoleHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TallowbayConsole/1"
    sys_version = ""
    disable_nagle_algorithm = True
    timeout = IDLE_SECONDS

    def do_request(self):
        console = self.server.console
        path, _, query = self.path.partition("?")
        # The request log shows what the client asked, also where a fault hides it.
        self.asked = {name: self.headers[name] for name in ("Range", "If-Range")
                      if self.headers.get(name) is not None}
        rule = {}
        body, answer = self._request_body()
        if answer is None:
            try:
                rule = faults.rule_for(console.faults_file, path)
            except faults.FaultError as error:
                note(str(error))
                answer = Answer.text(500, f"fault: {error}\n")
        if answer is None:
            if console.stopping.wait(rule.get("delay_seconds", 0)):
                self.close_connection = True
                return
            if rule.get("ignore_range"):
                del self.headers["Range"]
            if "etag" in rule and self.headers.get("If-Range") == rule["etag"]:
                # The ETag the rule gives names the file as it is: the range stands.
                del self.headers["If-Range"]
            routed = rule.get("route_as", path)
            answer = self._answer(rule, Request(self.command, routed, query, self.headers, body,
                                                console))
        self.sent = 0
        try:
            self._deliver(answer, rule, path)
        except ClientGone:
            self.close_connection = True
        finally:
            answer.close()
            console.record_sent(self.command, path, self.sent)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_request

    def _request_body(self):
        """(body, None), or (None, an answer refusing the request)."""
        if self.headers.get("Transfer-Encoding"):
            self.close_connection = True
            return None, Answer.text(501, "request bodies need a Content-Length\n")
        try:
            length = int(self.headers.get("Content-Length", "0"))
            if length < 0:
                raise ValueError
        except ValueError:
            self.close_connection = True
            return None, Answer.text(400, "bad Content-Length\n")
        if length > MAX_REQUEST_BODY:
            self.close_connection = True
            return None, Answer.text(413, "request body too large\n")
        return self.rfile.read(length), None

    def _answer(self, rule, request):
        if "redirect" in rule:
            location = rule["redirect"]
            return Answer.text(rule.get("status", 302), f"moved to {location}\n",
                               [("Location", location)])
        if "status" in rule:
            answer = Answer.text(rule["status"], f"fault: status {rule['status']}\n")
        else:
            try:
                answer = dispatch(ROUTES, request)
            except Exception:
                note(f"{request.method} {request.path} failed:\n{traceback.format_exc()}")
                return Answer.text(500, "internal error\n")
        try:
            return faults.rewritten(answer, rule)
        except faults.FaultError as error:
            answer.close()
            note(f"the rule for {request.path}: {error}")
            return Answer.text(500, f"fault: {error}\n")

    def _deliver(self, answer, rule, path):
        console = self.server.console
        length, chunks = faults.shaped_body(answer, rule, CHUNK_BYTES)
        no_body = answer.status in (204, 304)
        if no_body:
            length = 0
        cut = faults.cut_point(rule, length)
        carried = 0 if self.command == "HEAD" else length if cut is None else min(cut, length)
        console.record(self.command, path, answer.status, carried, self.asked)

        endless = rule.get("endless", False) and not no_body and self.command != "HEAD"
        unbounded = (endless or rule.get("no_length", False)) and not no_body
        if unbounded:
            self.close_connection = True  # the end of the connection is the end of the body

        self.send_response(answer.status)
        self.send_header("Content-Type", answer.content_type)
        if answer.status != 204 and not unbounded:
            self.send_header("Content-Length", str(length))
        replaced = {name: rule[key] for name, key in (("Content-Range", "content_range"),
                                                       ("ETag", "etag")) if key in rule}
        dropped = {"ETag", "Last-Modified"} if rule.get("no_validators") else set()
        for name, value in answer.headers:
            if name not in replaced and name not in dropped:
                self.send_header(name, value)
        for name, value in replaced.items():
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD" or no_body:
            return

        started = time.monotonic()
        self._send(chunks, carried, rule.get("slow_bytes_per_second"))
        if endless:
            why = self._flood(rule.get("slow_bytes_per_second"))
            note(f"endless on {path}: sent zero bytes for {time.monotonic() - started:.1f} s, "
                 f"{why}")
        elif "stall_after" in rule:
            self.close_connection = True
            why = self._hold()
            note(f"stall_after on {path}: held after {carried} bytes for "
                 f"{time.monotonic() - started:.1f} s, {why}")
        elif "drop_after" in rule or "drop_after_share" in rule:
            self.close_connection = True
            # Shutting the socket down under the TLS layer sends no close_notify: the client
            # sees the stream end short of the Content-Length.
            self.connection.shutdown(socket.SHUT_RDWR)
            note(f"drop_after on {path}: dropped after {carried} bytes")

    def _send(self, chunks, count, rate):
        """Sends count bytes of chunks, at about rate bytes a second when rate is set."""
        stopping = self.server.console.stopping
        step = max(1, min(CHUNK_BYTES, int(rate / 10))) if rate else CHUNK_BYTES
        sent = 0
        started = time.monotonic()
        for chunk in chunks:
            view = memoryview(chunk)
            while view and sent < count:
                piece = view[:min(step, count - sent)]
                view = view[len(piece):]
                try:
                    self.wfile.write(piece)
                except (OSError, ValueError):
                    raise ClientGone from None
                sent += len(piece)
                self.sent += len(piece)
                if rate:
                    wait = started + sent / rate - time.monotonic()
                    if wait > 0 and stopping.wait(wait):
                        raise ClientGone
            if sent >= count:
                break

    def _flood(self, rate):
        """Sends zero bytes until the client goes away; returns what ended it."""
        deadline = time.monotonic() + faults.STALL_LIMIT_SECONDS
        zeros = bytes(CHUNK_BYTES)

        def chunks():
            while time.monotonic() < deadline:
                yield zeros

        try:
            self._send(chunks(), float("inf"), rate)
        except ClientGone:
            if self.server.console.stopping.is_set():
                return "the console is stopping"
            return "the client went away"
        return f"{faults.STALL_LIMIT_SECONDS} s passed"

    def _hold(self):
        """Waits, sending nothing, until the client goes away; returns what ended the wait."""
        connection = self.connection
        connection.settimeout(0.5)
        deadline = time.monotonic() + faults.STALL_LIMIT_SECONDS
        while not self.server.console.stopping.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return f"{faults.STALL_LIMIT_SECONDS} s passed"
            readable, _, _ = select.select([connection], [], [], min(0.5, left))
            if not readable:
                continue
            try:
                if not connection.recv(4096):
                    return "the client went away"
            except TimeoutError:
                continue  # part of a TLS record
            except OSError:
                return "the client went away"
        return "the console is stopping"

    def version_string(self):
        return self.server_version

    def log_message(self, format, *args):
        if self.server.console.verbose:
            note(f"{self.address_string()} {format % args}")


class ConsoleServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, address, family, console, context):
        self.address_family = family
        self.console = console
        self.context = context
        super().__init__(address, ConsoleHandler)

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        # HTTPServer.server_bind would look the address up in DNS for a name nobody uses.
        socketserver.TCPServer.server_bind(self)
        self.server_name = "localhost"
        self.server_port = self.server_address[1]

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so a client that
        # connects and never speaks holds up nobody else.
        request.settimeout(HANDSHAKE_SECONDS)
        try:
            connection = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError) as error:
            if self.console.verbose:
                note(f"TLS handshake with {client_address[0]} failed: {error}")
            return
        try:
            self.RequestHandlerClass(connection, client_address, self)
        finally:
            connection.close()

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if isinstance(error, (ConnectionError, TimeoutError, ssl.SSLError)):
            if self.console.verbose:
                note(f"connection from {client_address[0]}: {error}")
            return
        note(f"request from {client_address[0]} failed:\n{traceback.format_exc()}")


def listen_addresses(host):
    if host == "localhost":
        return [("127.0.0.1", socket.AF_INET), ("::1", socket.AF_INET6)]
    family = socket.AF_INET6 if ipaddress.ip_address(host).version == 6 else socket.AF_INET
    return [(host, family)]


def bind(host, port, console, context):
    """Servers listening on every address of host, all on one port (a free one for 0)."""
    addresses = listen_addresses(host)
    for _ in range(BIND_ATTEMPTS):
        servers = [ConsoleServer((addresses[0][0], port), addresses[0][1], console, context)]
        chosen = servers[0].server_address[1]
        try:
            for address, family in addresses[1:]:
                try:
                    servers.append(ConsoleServer((address, chosen), family, console, context))
                except OSError as error:
                    if error.errno in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT):
                        note(f"not listening on {address}: {error.strerror}")
                        continue
                    raise
        except OSError as error:
            for server in servers:
                server.server_close()
            if port == 0 and error.errno == errno.EADDRINUSE:
                continue  # the free IPv4 port is taken on IPv6: pick another
            raise
        return servers, chosen
    raise OSError(errno.EADDRINUSE, "no port free on every loopback address")


def tls_context(paths):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(paths.cert, paths.key)
    context.set_alpn_protocols(["http/1.1"])
    return context


def write_ready_file(path, port):
    path = Path(path)
    handle, scratch = tempfile.mkstemp(prefix=f".{path.name}.", dir=path.parent)
    with os.fdopen(handle, "w") as stream:
        stream.write(f"{port}\n")
    os.replace(scratch, path)


def main(argv=None):
    parser = argparse.ArgumentParser(description="The stand-in web console (HTTPS).")
    parser.add_argument("--port", type=int, default=8443, help="port (default 8443; 0: a free one)")
    parser.add_argument("--host", default="localhost",
                        help="address to listen on (default localhost: 127.0.0.1 and ::1)")
    parser.add_argument("--ca-dir", default=str(STATE),
                        help="folder of the private CA and server certificate "
                             "(default devkit/state/console)")
    parser.add_argument("--data", default=str(STATE / "data"),
                        help="folder of releases/, faults.json and requests.log "
                             "(default devkit/state/console/data)")
    parser.add_argument("--ready-file", help="write the port here once listening")
    parser.add_argument("--publish-from",
                        help="copy latest.json and *.zip from this folder into releases/ first")
    parser.add_argument("--verbose", action="store_true", help="note every request on stderr")
    parser.add_argument("--record-sessions", action="store_true",
                        help="append each issued session cookie value to "
                             "<data>/issued-sessions.txt (for tests)")
    options = parser.parse_args(argv)

    stop_requested = []
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stop_requested.append(True))

    try:
        paths = certificates.ensure_certificates(options.ca_dir)
        console = Console(options.data, options.verbose, options.record_sessions)
        if options.publish_from:
            console.publish_from(options.publish_from)
        servers, port = bind(options.host, options.port, console, tls_context(paths))
        console.origin = f"https://localhost:{port}"
    except (OSError, ValueError, ssl.SSLError) as error:
        note(f"cannot start: {error}")
        return 1

    threads = [threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.25},
                                daemon=True) for server in servers]
    for thread in threads:
        thread.start()
    if options.ready_file:
        write_ready_file(options.ready_file, port)
    print(f"console listening on https://localhost:{port}", flush=True)

    while not stop_requested:
        time.sleep(0.1)
    console.stopping.set()
    for server in servers:
        server.shutdown()
        server.server_close()
    if options.ready_file:
        try:
            os.unlink(options.ready_file)
        except FileNotFoundError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
