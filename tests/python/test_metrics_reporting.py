"""The metrics service reporting to a loopback HTTPS server signed by a private CA."""

import datetime
import http.server
import ipaddress
import json
import ssl
import tempfile
import threading
import time
import unittest
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from service_harness import ServiceTestCase, wait_until

TOKEN = "wt-" + "c0ffee15deadbeef" * 3


def _name(common):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common)])


def make_ca_and_server_cert(directory):
    """A private CA and a server certificate for 127.0.0.1 signed by it; returns paths."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(_name("test CA")).issuer_name(_name("test CA"))
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(minutes=5))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False,
                                       encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(_name("127.0.0.1")).issuer_name(ca.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = {name: Path(directory) / f"{name}.pem" for name in ("ca", "cert", "key")}
    paths["ca"].write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    paths["cert"].write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    paths["key"].write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
    return paths


class Collector(http.server.ThreadingHTTPServer):
    """Records every request; answers with self.answer_status."""

    daemon_threads = True

    def __init__(self, certs):
        self.requests = []
        self.answer_status = 200
        self.answer_delay = 0.0
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), _Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certs["cert"], certs["key"])
        self.socket = context.wrap_socket(self.socket, server_side=True)

    def handle_error(self, request, client_address):
        pass  # failed handshakes are expected in the untrusted case


class _Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with self.server.lock:
            self.server.requests.append({"path": self.path, "headers": dict(self.headers),
                                         "body": body})
        status = self.server.answer_status
        time.sleep(self.server.answer_delay)
        self.send_response(status)
        if 300 <= status < 400:
            self.send_header("Location", "https://127.0.0.1:9/elsewhere")
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST

    def log_message(self, *args):
        pass


class MetricsReportingTest(ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        cls._certs_dir = tempfile.TemporaryDirectory()
        cls.certs = make_ca_and_server_cert(cls._certs_dir.name)

    @classmethod
    def tearDownClass(cls):
        cls._certs_dir.cleanup()

    def setUp(self):
        super().setUp()
        self.server = Collector(self.certs)
        thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.endpoint = f"https://127.0.0.1:{self.server.server_address[1]}/v1/metrics"

    def config(self, **extra):
        config = {"endpoint": self.endpoint, "write_token": TOKEN,
                  "devkit_metrics_interval": 0.3, "devkit_status_interval": 0.2}
        config.update(extra)
        return config

    def requests(self):
        with self.server.lock:
            return list(self.server.requests)

    def test_posts_samples_with_the_bearer_token_trusting_the_extra_ca(self):
        process, log = self.start("metrics", self.config(),
                                  env={"TALLOWBAY_EXTRA_CA": str(self.certs["ca"])})
        wait_until(lambda: len(self.requests()) >= 2, "two reports")
        for request in self.requests()[:2]:
            self.assertEqual(request["path"], "/v1/metrics")
            self.assertEqual(request["headers"]["Authorization"], f"Bearer {TOKEN}")
            self.assertEqual(request["headers"]["Content-Type"], "application/json")
            sample = json.loads(request["body"])
            self.assertGreater(sample["memory"]["total"], 0)
            self.assertGreater(sample["disk"]["total"], 0)
            self.assertGreaterEqual(sample["cpu"]["percent"], 0)
        self.server.answer_delay = 1.0
        self.wait_for_status("metrics", lambda s: s["busy"] is True, "busy while posting")
        self.assertEqual(self.stop(process), 0)
        self.assertNotIn(TOKEN, self.log_text(log))

    def test_failures_are_logged_retried_and_never_fatal(self):
        cases = [
            # (name, answer status, environment, requests expected, text in the log)
            ("untrusted certificate", 200, {}, False, "CERTIFICATE_VERIFY_FAILED"),
            ("extra CA file missing", 200, {"TALLOWBAY_EXTRA_CA": "/nonexistent/ca.pem"},
             False, "CERTIFICATE_VERIFY_FAILED"),
            ("server error", 500, {"TALLOWBAY_EXTRA_CA": str(self.certs["ca"])}, True,
             "HTTP 500"),
            ("redirect is not followed", 302, {"TALLOWBAY_EXTRA_CA": str(self.certs["ca"])},
             True, "HTTP 302"),
        ]
        for name, status, env, reached, text in cases:
            with self.subTest(name):
                self.server.requests.clear()
                self.server.answer_status = status
                (self.home / "metrics.log").unlink(missing_ok=True)
                process, log = self.start("metrics", self.config(), env=env)
                wait_until(lambda: self.log_text(log).count("report failed") >= 2,
                           "two failed reports")
                self.assertIn(text, self.log_text(log))
                self.assertIsNone(process.poll())
                paths = {request["path"] for request in self.requests()}
                self.assertEqual(paths, {"/v1/metrics"} if reached else set())
                self.assertEqual(self.stop(process), 0)
                self.assertNotIn(TOKEN, self.log_text(log))

    def test_unusable_endpoint_or_token_disables_reporting_only(self):
        plain = self.endpoint.replace("https://", "http://")
        for name, extra in (("plain http", {"endpoint": plain}),
                            ("no endpoint", {"endpoint": None}),
                            ("no token", {"write_token": ""})):
            with self.subTest(name):
                (self.home / "metrics.log").unlink(missing_ok=True)
                (self.session / "metrics.json").unlink(missing_ok=True)
                process, log = self.start("metrics", self.config(**extra))
                wait_until(lambda: "not reporting" in self.log_text(log), "refusal")
                first = self.wait_for_status("metrics")
                self.wait_for_status("metrics", lambda s: s["at"] > first["at"], "refresh")
                self.assertEqual(self.requests(), [])
                self.assertEqual(self.stop(process), 0)


if __name__ == "__main__":
    unittest.main()
