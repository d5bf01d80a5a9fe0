"""Runs the stand-in services as real child processes in a temporary home, the way the
agent does: the bundled interpreter wrapper, "--config <file>", a session directory in
TALLOWBAY_SESSION, the configuration root as working directory, output to a log file."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True

ROOT = Path(__file__).resolve().parents[2]
# The scripts under test; point TALLOWBAY_SERVICES_DIR at a bundle's Resources to test a copy.
SERVICES = Path(os.environ.get("TALLOWBAY_SERVICES_DIR", ROOT / "devkit" / "services"))
PYTHON = ROOT / "devkit" / "runtime" / "python3.12"
SCRIPTS = {"worker": "mac_voice_worker.py", "metrics": "agent.py"}
CONFIG_NAMES = {"worker": "voice-worker.json", "metrics": "metrics.json"}

# Generous bound for things that normally happen within a second; never a speed check.
PATIENCE = 15.0


def clean_environment(extra=None):
    """The inherited environment without interpreter or product variables, plus extra."""
    environ = {name: value for name, value in os.environ.items()
               if not name.startswith(("PYTHON", "TALLOWBAY_"))
               and name not in ("OPENAI_API_KEY", "DEEPSEEK_API_KEY")}
    environ.update(PYTHONUNBUFFERED="1", PYTHONDONTWRITEBYTECODE="1", PYTHONNOUSERSITE="1")
    environ.update(extra or {})
    return environ


def wait_until(predicate, what, timeout=PATIENCE):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def read_json(path):
    try:
        return json.loads(Path(path).read_text())
    except (OSError, ValueError):
        return None


class ServiceTestCase(unittest.TestCase):
    """Gives each test a temporary home with a session directory and configuration root."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="tallowbay-services-")
        self.addCleanup(self._tmp.cleanup)
        self.home = Path(self._tmp.name)
        self.session = self.home / "Library" / "Application Support" / "Tallowbay" / "Session"
        self.session.mkdir(parents=True, mode=0o700)
        self.config_root = self.home / ".config" / "tallowbay"
        self.config_root.mkdir(parents=True, mode=0o700)
        self.processes = []
        self.addCleanup(self._reap)

    def _reap(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()

    def write_config(self, service, config):
        path = self.config_root / CONFIG_NAMES[service]
        path.write_text(json.dumps(config))
        return path

    def start(self, service, config, env=None, session=True):
        """Starts service like the supervisor does; returns (process, log path)."""
        config_path = self.write_config(service, config)
        extra = {"HOME": str(self.home)}
        if session:
            extra["TALLOWBAY_SESSION"] = str(self.session)
        extra.update(env or {})
        log_path = self.home / f"{service}.log"
        with open(log_path, "ab") as log:
            process = subprocess.Popen(
                [str(PYTHON), str(SERVICES / SCRIPTS[service]), "--config", str(config_path)],
                env=clean_environment(extra), cwd=self.config_root, stdin=subprocess.DEVNULL,
                stdout=log, stderr=subprocess.STDOUT)
        self.processes.append(process)
        return process, log_path

    def provider_test(self, config, env=None, raw_config=None):
        """Runs the worker's test mode as the agent does; returns the completed process."""
        path = self.config_root / CONFIG_NAMES["worker"]
        if raw_config is not None:
            path.write_bytes(raw_config)
        else:
            path = self.write_config("worker", config)
        return subprocess.run(
            [str(PYTHON), str(SERVICES / SCRIPTS["worker"]), "--config", str(path),
             "--test-provider"],
            env=clean_environment(env), cwd=self.home, stdin=subprocess.DEVNULL,
            capture_output=True, timeout=PATIENCE)

    def status(self, service):
        return read_json(self.session / f"{service}.json")

    def wait_for_status(self, service, predicate=lambda status: True, what="a status"):
        return wait_until(lambda: (lambda s: s if s is not None and predicate(s) else None)(
            self.status(service)), f"{service} {what}")

    def wait_exit(self, process, timeout=PATIENCE):
        return process.wait(timeout=timeout)

    def stop(self, process, number=signal.SIGTERM):
        process.send_signal(number)
        return self.wait_exit(process)

    @staticmethod
    def log_text(path):
        return Path(path).read_text(errors="replace")
