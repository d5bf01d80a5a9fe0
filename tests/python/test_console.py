"""The stand-in web console (devkit/console) as a real HTTPS server on a free loopback port."""

import http.client
import json
import os
import signal
import socket
import ssl
import stat
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from service_harness import PATIENCE, ROOT, clean_environment, wait_until

CONSOLE = ROOT / "devkit" / "console" / "console.py"
MANIFEST = "/updates/mac/latest.json"
ARCHIVE = "/updates/mac/Tallowbay-2.4.5.zip"
ARCHIVE_BYTES = os.urandom(300_000)
MANIFEST_BYTES = b'{"payload":"e30=","signature":"AAAA"}'


class ConsoleProcess:
    """One console on a free port with its own data folder; the CA folder may be shared."""

    def __init__(self, folder, ca_dir, publish_from=None):
        self.data = Path(folder) / "data"
        self.ca = Path(ca_dir) / "ca.pem"
        self.ready = Path(folder) / "ready"
        self.stdout = Path(folder) / "stdout"
        self.stderr = Path(folder) / "stderr"
        command = ["/usr/bin/python3", "-B", str(CONSOLE), "--port", "0", "--ca-dir",
                   str(ca_dir), "--data", str(self.data), "--ready-file", str(self.ready)]
        if publish_from:
            command += ["--publish-from", str(publish_from)]
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            self.process = subprocess.Popen(command, env=clean_environment(),
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def wait_ready(self):
        def ready():
            if self.process.poll() is not None:
                raise AssertionError(f"console exited: {self.stderr.read_text()}")
            return self.ready.exists()
        wait_until(ready, "the console's ready file")
        self.port = int(self.ready.read_text())
        return self

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=PATIENCE)

    def connection(self, host="localhost", timeout=PATIENCE):
        context = ssl.create_default_context(cafile=str(self.ca))
        return http.client.HTTPSConnection(host, self.port, context=context, timeout=timeout)

    def get(self, path, method="GET", host="localhost", headers=None):
        """(status, headers, body) of one request on a fresh connection."""
        connection = self.connection(host)
        try:
            connection.request(method, path, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.headers, response.read()
        finally:
            connection.close()

    def set_faults(self, faults):
        scratch = self.data / "faults.json.new"
        scratch.write_text(json.dumps(faults))
        os.replace(scratch, self.data / "faults.json")

    def requests(self):
        log = self.data / "requests.log"
        return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []

    def notes(self):
        return self.stderr.read_text(errors="replace")


class ConsoleTestCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="tallowbay-console-")
        self.addCleanup(self._tmp.cleanup)
        self.dir = Path(self._tmp.name)
        self.published = self.dir / "published"
        self.published.mkdir()
        (self.published / "latest.json").write_bytes(MANIFEST_BYTES)
        (self.published / "Tallowbay-2.4.5.zip").write_bytes(ARCHIVE_BYTES)
        self.consoles = []

    def tearDown(self):
        for console in self.consoles:
            if console.process.poll() is None:
                console.process.kill()
            console.process.wait()

    def start(self, name="console", ca_dir=None, publish=True):
        folder = self.dir / name
        folder.mkdir()
        console = ConsoleProcess(folder, ca_dir or self.dir / "ca",
                                 self.published if publish else None)
        self.consoles.append(console)
        return console


class ServingTest(ConsoleTestCase):
    def test_serves_the_channel_on_every_loopback_address_and_logs_each_answer(self):
        console = self.start().wait_ready()
        self.assertEqual(console.stdout.read_text(),
                         f"console listening on https://localhost:{console.port}\n")
        for host in ("localhost", "127.0.0.1", "::1"):
            with self.subTest(host=host):
                status, headers, body = console.get(ARCHIVE, host=host)
                self.assertEqual((status, body), (200, ARCHIVE_BYTES))
                self.assertEqual(headers["Content-Type"], "application/zip")
        status, headers, body = console.get(MANIFEST)
        self.assertEqual((status, headers["Content-Type"], body),
                         (200, "application/json", MANIFEST_BYTES))
        (console.data / "releases" / "moved.json").write_bytes(b"{}")
        self.assertEqual(console.get("/updates/mac/moved.json")[::2], (200, b"{}"))
        status, headers, body = console.get(ARCHIVE, method="HEAD")
        self.assertEqual((status, int(headers["Content-Length"]), body),
                         (200, len(ARCHIVE_BYTES), b""))
        refused = {
            "/updates/mac/Tallowbay-9.9.9.zip": 404,
            "/updates/mac/../../data/faults.json": 404,
            "/updates/mac/.hidden": 404,
            "/updates/mac/": 404,
            "/admin/unknown": 404,
        }
        for path, expected in refused.items():
            with self.subTest(path=path):
                self.assertEqual(console.get(path)[0], expected)
        status, headers, _ = console.get(MANIFEST, method="POST")
        self.assertEqual((status, headers["Allow"]), (405, "GET, HEAD"))

        logged = [(line["method"], line["path"], line["status"]) for line in console.requests()]
        self.assertEqual(logged, [("GET", ARCHIVE, 200)] * 3 + [
            ("GET", MANIFEST, 200), ("GET", "/updates/mac/moved.json", 200),
            ("HEAD", ARCHIVE, 200),
            ("GET", "/updates/mac/Tallowbay-9.9.9.zip", 404),
            ("GET", "/updates/mac/../../data/faults.json", 404),
            ("GET", "/updates/mac/.hidden", 404), ("GET", "/updates/mac/", 404),
            ("GET", "/admin/unknown", 404), ("POST", MANIFEST, 405)])
        self.assertEqual([line["bytes"] for line in console.requests()[:6]],
                         [len(ARCHIVE_BYTES)] * 3 + [len(MANIFEST_BYTES), 2, 0])
        self.assertTrue(all(line["at"].endswith("Z") for line in console.requests()))
        self.assertEqual(console.stop(), 0)
        self.assertFalse(console.ready.exists())

    def test_keep_alive_connection_answers_several_requests(self):
        console = self.start().wait_ready()
        connection = console.connection()
        self.addCleanup(connection.close)
        for path in (MANIFEST, ARCHIVE, MANIFEST):
            connection.request("GET", path)
            response = connection.getresponse()
            self.assertEqual(response.status, 200)
            response.read()
        self.assertEqual(len(console.requests()), 3)


class FaultTest(ConsoleTestCase):
    def setUp(self):
        super().setUp()
        self.console = self.start().wait_ready()

    def test_answer_faults_are_read_again_for_every_request(self):
        middle = len(ARCHIVE_BYTES) // 2
        flipped = bytearray(ARCHIVE_BYTES)
        flipped[middle] ^= 0xFF
        port = self.console.port
        cases = [
            ({"status": 503}, 503, None, b"fault: status 503\n"),
            ({"status": 200}, 200, None, b"fault: status 200\n"),
            ({"corrupt": True}, 200, None, bytes(flipped)),
            ({"extra_bytes": 10}, 200, None, ARCHIVE_BYTES + bytes(10)),
            ({"missing_bytes": 10}, 200, None, ARCHIVE_BYTES[:-10]),
            ({"missing_bytes": 10 ** 9}, 200, None, b""),
            ({"redirect": "http://localhost:8443/updates/mac/latest.json", "status": 301},
             301, "http://localhost:8443/updates/mac/latest.json", None),
            ({"redirect": "https://127.0.0.1:8443" + ARCHIVE}, 302,
             "https://127.0.0.1:8443" + ARCHIVE, None),
            ({"redirect": f"https://localhost:{port}/updates/mac/other.zip", "status": 303},
             303, f"https://localhost:{port}/updates/mac/other.zip", None),
            ({"redirect": "/updates/mac/other.zip", "status": 307}, 307,
             "/updates/mac/other.zip", None),
            ({"redirect": "https://localhost/x", "status": 308}, 308, "https://localhost/x",
             None),
            ({}, 200, None, ARCHIVE_BYTES),
        ]
        for rule, status, location, body in cases:
            with self.subTest(rule=rule):
                self.console.set_faults({ARCHIVE: rule, MANIFEST: {"status": 500}})
                got_status, headers, got_body = self.console.get(ARCHIVE)
                self.assertEqual(got_status, status)
                self.assertEqual(headers["Location"], location)
                self.assertEqual(int(headers["Content-Length"]), len(got_body))
                if body is not None:
                    self.assertEqual(got_body, body)
                self.assertEqual(self.console.requests()[-1]["bytes"], len(got_body))
        self.assertEqual(self.console.get(MANIFEST)[0], 500)

    def test_unusable_rules_answer_500_with_the_reason(self):
        cases = [
            ({ARCHIVE: {"sttus": 503}}, b"unknown keys ['sttus']"),
            ({ARCHIVE: {"status": "503"}}, b"status must be an integer"),
            ({ARCHIVE: {"redirect": "/x", "status": 200}}, b"status must be an integer 300-399"),
            ({ARCHIVE: {"stall_after": 1, "drop_after": 1}}, b"exclude each other"),
            ({ARCHIVE: {"endless": True, "drop_after": 1}}, b"endless excludes"),
            ({ARCHIVE: {"endless": True, "no_length": True}}, b"exclude each other"),
            ({ARCHIVE: {"route_as": "updates/mac/latest.json"}}, b"route_as must be a path"),
            ({ARCHIVE: {"extra_bytes": True}}, b"extra_bytes must be an integer"),
            ({ARCHIVE: {"slow_bytes_per_second": 0}}, b"slow_bytes_per_second must be"),
            ({ARCHIVE: {"etag": "\u0100"}}, b"etag must be a string of Latin-1"),
            ({ARCHIVE: {"etag": '"a"\r\nX-Planted: 1'}}, b"etag must be a string of Latin-1"),
            ({ARCHIVE: {"no_validators": 1}}, b"no_validators must be true or false"),
            ({ARCHIVE: {"no_validators": True, "etag": '"a"'}}, b"no_validators excludes etag"),
            ([], b"must hold a JSON object"),
        ]
        for faults, reason in cases:
            with self.subTest(faults=faults):
                self.console.set_faults(faults)
                status, _, body = self.console.get(ARCHIVE)
                self.assertEqual(status, 500)
                self.assertIn(reason, body)
        (self.console.data / "faults.json").write_text("{not json")
        self.assertEqual(self.console.get(ARCHIVE)[0], 500)
        (self.console.data / "faults.json").unlink()
        self.assertEqual(self.console.get(ARCHIVE)[0], 200)

    def test_delay_and_slow_answers_take_their_time_and_keep_the_body(self):
        self.console.set_faults({MANIFEST: {"delay_seconds": 1.0},
                                 ARCHIVE: {"slow_bytes_per_second": 150_000}})
        for path, body, at_least in ((MANIFEST, MANIFEST_BYTES, 1.0),
                                     (ARCHIVE, ARCHIVE_BYTES, 1.9)):
            with self.subTest(path=path):
                started = time.monotonic()
                status, _, got = self.console.get(path)
                self.assertGreaterEqual(time.monotonic() - started, at_least)
                self.assertEqual((status, got), (200, body))

    def test_stall_holds_the_connection_until_the_client_leaves(self):
        self.console.set_faults({ARCHIVE: {"stall_after": 1000}})
        connection = self.console.connection(timeout=1.0)
        connection.request("GET", ARCHIVE)
        response = connection.getresponse()
        self.assertEqual(int(response.headers["Content-Length"]), len(ARCHIVE_BYTES))
        self.assertEqual(response.read(1000), ARCHIVE_BYTES[:1000])
        with self.assertRaises(TimeoutError):
            response.read(1)  # neither more bytes nor the end of the stream
        self.assertNotIn("stall_after", self.console.notes())
        connection.close()
        wait_until(lambda: "the client went away" in self.console.notes(),
                   "the console to notice the client left")
        self.assertEqual(self.console.requests()[-1]["bytes"], 1000)
        self.assertEqual(self.console.get(MANIFEST)[0], 200)

    def test_drop_ends_the_body_short_of_its_length(self):
        self.console.set_faults({ARCHIVE: {"drop_after": 1000}})
        connection = self.console.connection()
        self.addCleanup(connection.close)
        connection.request("GET", ARCHIVE)
        response = connection.getresponse()
        self.assertEqual(int(response.headers["Content-Length"]), len(ARCHIVE_BYTES))
        with self.assertRaises(http.client.IncompleteRead) as raised:
            response.read()
        self.assertEqual(raised.exception.partial, ARCHIVE_BYTES[:1000])

    def test_endless_sends_zero_bytes_after_the_body_until_the_client_leaves(self):
        self.console.set_faults({MANIFEST: {"endless": True}})
        connection = self.console.connection()
        connection.request("GET", MANIFEST)
        response = connection.getresponse()
        self.assertIsNone(response.headers["Content-Length"])
        self.assertEqual(response.headers["Connection"], "close")
        wanted = len(MANIFEST_BYTES) + 5_000_000
        got = bytearray()
        while len(got) < wanted:
            got += response.read1(wanted - len(got))
        self.assertEqual(bytes(got[:len(MANIFEST_BYTES)]), MANIFEST_BYTES)
        self.assertEqual(got[len(MANIFEST_BYTES):].count(0), 5_000_000)
        response.close()
        connection.close()
        wait_until(lambda: "the client went away" in self.console.notes(),
                   "the console to notice the client left")
        self.assertEqual(self.console.get(ARCHIVE)[0], 200)

    def test_no_length_ends_the_body_with_the_connection(self):
        self.console.set_faults({ARCHIVE: {"no_length": True}})
        connection = self.console.connection()
        self.addCleanup(connection.close)
        connection.request("GET", ARCHIVE)
        response = connection.getresponse()
        self.assertIsNone(response.headers["Content-Length"])
        self.assertEqual(response.headers["Connection"], "close")
        self.assertEqual(response.read(), ARCHIVE_BYTES)

    def test_route_as_answers_with_the_route_of_another_path(self):
        alias = "/updates/mac/mirror.zip"
        self.console.set_faults({alias: {"route_as": ARCHIVE}})
        self.assertEqual(self.console.get(alias)[::2], (200, ARCHIVE_BYTES))
        self.assertEqual(self.console.requests()[-1]["path"], alias)
        self.assertEqual(self.console.get("/updates/mac/elsewhere.zip")[0], 404)

    def test_sigterm_stops_the_console_while_a_stall_is_held(self):
        self.console.set_faults({ARCHIVE: {"stall_after": 10}})
        connection = self.console.connection()
        self.addCleanup(connection.close)
        connection.request("GET", ARCHIVE)
        response = connection.getresponse()
        self.assertEqual(response.read(10), ARCHIVE_BYTES[:10])
        started = time.monotonic()
        self.assertEqual(self.console.stop(), 0)
        self.assertLess(time.monotonic() - started, 5.0)


class RangeTest(ConsoleTestCase):
    def setUp(self):
        super().setUp()
        self.console = self.start().wait_ready()

    def test_open_ranges_answer_the_rest_while_if_range_still_names_the_file(self):
        _, headers, _ = self.console.get(ARCHIVE)
        etag, modified = headers["ETag"], headers["Last-Modified"]
        size = len(ARCHIVE_BYTES)
        cases = [
            ({"Range": "bytes=1000-"}, 206, f"bytes 1000-{size - 1}/{size}", ARCHIVE_BYTES[1000:]),
            ({"Range": "bytes=1000-", "If-Range": etag}, 206, f"bytes 1000-{size - 1}/{size}",
             ARCHIVE_BYTES[1000:]),
            ({"Range": f"bytes={size - 1}-", "If-Range": modified}, 206,
             f"bytes {size - 1}-{size - 1}/{size}", ARCHIVE_BYTES[-1:]),
            ({"Range": "bytes=1000-", "If-Range": '"another"'}, 200, None, ARCHIVE_BYTES),
            ({"Range": "bytes=0-99"}, 200, None, ARCHIVE_BYTES),
            ({"Range": f"bytes={size}-"}, 416, f"bytes */{size}", None),
        ]
        for sent, status, content_range, body in cases:
            with self.subTest(sent=sent):
                got_status, got_headers, got_body = self.console.get(ARCHIVE, headers=sent)
                self.assertEqual(got_status, status)
                self.assertEqual(got_headers["Content-Range"], content_range)
                if body is not None:
                    self.assertEqual(got_body, body)
                    self.assertEqual(got_headers["ETag"], etag)
                logged = self.console.requests()[-1]
                self.assertEqual((logged["range"], logged.get("if_range")),
                                 (sent["Range"], sent.get("If-Range")))

    def test_range_faults(self):
        size = len(ARCHIVE_BYTES)
        ranged = {"Range": "bytes=1000-"}
        self.console.set_faults({ARCHIVE: {"ignore_range": True}})
        self.assertEqual(self.console.get(ARCHIVE, headers=ranged)[::2], (200, ARCHIVE_BYTES))
        self.assertEqual(self.console.requests()[-1]["range"], "bytes=1000-")
        self.console.set_faults({ARCHIVE: {"content_range": f"bytes 0-{size - 1}/{size}"}})
        status, headers, body = self.console.get(ARCHIVE, headers=ranged)
        self.assertEqual((status, headers["Content-Range"], body),
                         (206, f"bytes 0-{size - 1}/{size}", ARCHIVE_BYTES[1000:]))

        # One byte per character on the wire, and the ETag it gives still names the file.
        etag = '"' + "\u00e9" * 1000 + '"'
        self.console.set_faults({ARCHIVE: {"etag": etag}})
        status, headers, _ = self.console.get(ARCHIVE)
        self.assertEqual((status, headers["ETag"]), (200, etag))
        status, _, body = self.console.get(ARCHIVE, headers={**ranged, "If-Range": etag})
        self.assertEqual((status, body), (206, ARCHIVE_BYTES[1000:]))

        # Neither validator goes out, and a Range alone still gets the rest.
        self.console.set_faults({ARCHIVE: {"no_validators": True}})
        for sent, status, body in (({}, 200, ARCHIVE_BYTES), (ranged, 206, ARCHIVE_BYTES[1000:])):
            got_status, headers, got_body = self.console.get(ARCHIVE, headers=sent)
            self.assertEqual((got_status, got_body), (status, body))
            self.assertEqual((headers["ETag"], headers["Last-Modified"]), (None, None))

        self.console.set_faults({ARCHIVE: {"drop_after_share": 0.6}})
        connection = self.console.connection()
        self.addCleanup(connection.close)
        connection.request("GET", ARCHIVE)
        response = connection.getresponse()
        with self.assertRaises(http.client.IncompleteRead) as raised:
            response.read()
        self.assertEqual(raised.exception.partial, ARCHIVE_BYTES[:int(size * 0.6)])
        self.assertEqual(self.console.requests()[-1]["bytes"], int(size * 0.6))
        self.console.set_faults({ARCHIVE: {"drop_after_share": 0.6, "drop_after": 1}})
        self.assertIn(b"exclude each other", self.console.get(ARCHIVE)[2])


class CertificateTest(ConsoleTestCase):
    def test_consoles_starting_together_share_one_new_ca(self):
        ca_dir = self.dir / "state" / "console"
        consoles = [self.start(f"console-{index}", ca_dir) for index in range(4)]
        for console in consoles:
            console.wait_ready()
        ca = (ca_dir / "ca.pem").read_bytes()
        for console in consoles:
            for host in ("localhost", "127.0.0.1", "::1"):
                self.assertEqual(console.get(MANIFEST, host=host)[0], 200)
        self.assertEqual(stat.S_IMODE(ca_dir.stat().st_mode), 0o700)
        for key in ("ca-key.pem", "server-key.pem"):
            self.assertEqual(stat.S_IMODE((ca_dir / key).stat().st_mode), 0o600)
        self.assertEqual(sorted(path.name for path in ca_dir.iterdir()),
                         [".lock", "ca-key.pem", "ca.pem", "server-key.pem", "server.pem"])

        # A later start keeps the CA that builds already trust; a damaged server
        # certificate is issued again under it.
        for console in consoles:
            console.stop()
        (ca_dir / "server.pem").write_text("damaged")
        again = self.start("again", ca_dir).wait_ready()
        self.assertEqual((ca_dir / "ca.pem").read_bytes(), ca)
        self.assertEqual(again.get(MANIFEST)[0], 200)

    def test_a_client_without_the_ca_is_refused(self):
        console = self.start().wait_ready()
        with socket.create_connection(("127.0.0.1", console.port), timeout=PATIENCE) as raw:
            with self.assertRaises(ssl.SSLCertVerificationError):
                ssl.create_default_context().wrap_socket(raw, server_hostname="localhost")
        self.assertEqual(console.get(MANIFEST)[0], 200)


if __name__ == "__main__":
    unittest.main()
