"""The metrics stand-in under the agent: it learns the development CA only from the file
development-ca-path.txt beside it (as in a development bundle's Resources), never from the
environment the agent gives it."""

import shutil
import tempfile
import threading
import unittest
from pathlib import Path
from unittest import mock

import service_harness
import test_metrics_reporting as reporting
from service_harness import SERVICES, ServiceTestCase, wait_until

TOKEN = reporting.TOKEN


class DevelopmentCaTest(ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        cls._certs_dir = tempfile.TemporaryDirectory()
        cls.certs = reporting.make_ca_and_server_cert(cls._certs_dir.name)

    @classmethod
    def tearDownClass(cls):
        cls._certs_dir.cleanup()

    def setUp(self):
        super().setUp()
        self.server = reporting.Collector(self.certs)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        # A Resources folder of its own: the scripts, and the note when the case has one.
        self.resources = self.home / "Resources"
        self.resources.mkdir()
        for name in ("agent.py", "app_lifecycle.py"):
            shutil.copy(Path(SERVICES) / name, self.resources / name)

    def run_metrics(self):
        """Starts the copied metrics script; returns (process, log path)."""
        config = {"endpoint": f"https://127.0.0.1:{self.server.server_address[1]}/v1/metrics",
                  "write_token": TOKEN, "devkit_metrics_interval": 0.3}
        with mock.patch.object(service_harness, "SERVICES", self.resources):
            return self.start("metrics", config)

    def test_the_ca_named_beside_the_script_is_trusted(self):
        cases = [
            # (note content or None, reports reach the server, text in the log)
            (f"{self.certs['ca']}\n", True, "trusting the development CA"),
            (None, False, "CERTIFICATE_VERIFY_FAILED"),
            ("/nonexistent/ca.pem\n", False, "cannot load the development CA"),
        ]
        note = self.resources / "development-ca-path.txt"
        for content, reached, text in cases:
            with self.subTest(note=content):
                note.unlink(missing_ok=True)
                if content is not None:
                    note.write_text(content)
                with self.server.lock:
                    self.server.requests.clear()
                (self.home / "metrics.log").unlink(missing_ok=True)
                process, log = self.run_metrics()
                if reached:
                    wait_until(lambda: len(self.server.requests) >= 2, "two reports")
                else:
                    wait_until(lambda: self.log_text(log).count("report failed") >= 2,
                               "two failed reports")
                    self.assertEqual(self.server.requests, [])
                self.assertIn(text, self.log_text(log))
                self.assertEqual(self.stop(process), 0)


if __name__ == "__main__":
    unittest.main()
