"""The stand-in services against the runtime contract, run as real processes."""

import json
import os
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from service_harness import (PATIENCE, PYTHON, SERVICES, SCRIPTS, ServiceTestCase,
                             clean_environment, read_json, wait_until)

TOKEN = "tok-" + "9f3a1c7e5b2d4086" * 3
DEEPSEEK_KEY = "sk-ds-7d1e4b9c0a2f6e8d3b5c"
OPENAI_KEY = "sk-oa-2b8f6d4e1c9a7b3d5f0e"
FAST = {"devkit_status_interval": 0.2}


class ImportCheckTest(unittest.TestCase):
    def test_import_line_of_the_self_test_passes_without_side_effects(self):
        with tempfile.TemporaryDirectory() as cwd:
            result = subprocess.run(
                [str(PYTHON), "-I", "-B", "-c",
                 "import sys,ssl,psutil;sys.path.insert(0,sys.argv[1]);"
                 "import mac_voice_worker,app_lifecycle", str(SERVICES)],
                cwd=cwd, env=clean_environment(), capture_output=True, timeout=PATIENCE)
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            self.assertEqual((result.stdout, result.stderr), (b"", b""))
            self.assertEqual(os.listdir(cwd), [])
        self.assertFalse((SERVICES / "__pycache__").exists())


class StatusFileTest(ServiceTestCase):
    def test_status_written_at_start_and_refreshed(self):
        for service, config in (("worker", FAST),
                                ("metrics", dict(FAST, devkit_metrics_off=True))):
            with self.subTest(service=service):
                process, _ = self.start(service, config)
                first = self.wait_for_status(service)
                self.assertEqual(set(first), {"at", "busy"})
                self.assertIs(first["busy"], False)
                self.assertLess(abs(first["at"] - time.time()), 10)
                path = self.session / f"{service}.json"
                self.assertEqual(stat.S_IMODE(path.stat().st_mode), 0o600)
                self.wait_for_status(service, lambda s: s["at"] > first["at"], "refresh")
                self.assertEqual(self.stop(process), 0)
                leftovers = [n for n in os.listdir(self.session) if n.endswith(".tmp")]
                self.assertEqual(leftovers, [])

    def test_no_status_steering_keeps_the_file_away(self):
        process, log = self.start("worker", dict(FAST, devkit_no_status=True))
        wait_until(lambda: "status file disabled" in self.log_text(log), "start line")
        time.sleep(1.0)  # five refresh periods
        self.assertIsNone(process.poll())
        self.assertFalse((self.session / "worker.json").exists())
        self.assertEqual(self.stop(process), 0)

    def test_termination_signals_end_with_status_zero(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number.name):
                (self.session / "worker.json").unlink(missing_ok=True)
                process, _ = self.start("worker", FAST)
                self.wait_for_status("worker")
                self.assertEqual(self.stop(process, number), 0)

    def test_steered_exit_status(self):
        for config, expected in (({"devkit_exit_after": 0.3, "devkit_exit_code": 7}, 7),
                                 ({"devkit_exit_after": 0.3}, 1),
                                 ({"devkit_exit_after": 0.3, "devkit_exit_code": 0}, 0)):
            with self.subTest(config=config):
                process, _ = self.start("metrics", dict(config, devkit_metrics_off=True))
                self.assertEqual(self.wait_exit(process), expected)

    def test_probation_marker_is_noticed(self):
        process, log = self.start("worker", FAST)
        self.wait_for_status("worker")
        (self.session / "probation").touch()
        wait_until(lambda: "probation:" in self.log_text(log), "probation log line")
        self.assertIsNone(process.poll())
        self.assertEqual(self.stop(process), 0)

    def test_unusable_configuration_fails_plainly(self):
        cases = [(b"[1, 2]", "does not hold a JSON object"), (b"{oops", "is not valid JSON"),
                 (None, "cannot read")]
        for service in ("worker", "metrics"):
            for raw, reason in cases:
                with self.subTest(service=service, raw=raw):
                    path = self.config_root / f"{service}-config.json"
                    path.unlink(missing_ok=True)
                    if raw is not None:
                        path.write_bytes(raw)
                    result = subprocess.run(
                        [str(PYTHON), str(SERVICES / SCRIPTS[service]), "--config", str(path)],
                        env=clean_environment({"TALLOWBAY_SESSION": str(self.session)}),
                        capture_output=True, timeout=PATIENCE)
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(reason, result.stdout.decode())
                    self.assertFalse((self.session / f"{service}.json").exists())


class DrainTest(ServiceTestCase):
    def test_drain_waits_for_the_running_task_then_exits_zero(self):
        task = 1.5
        process, log = self.start("worker", dict(FAST, devkit_task_seconds=task))
        busy = self.wait_for_status("worker", lambda s: s["busy"] is True, "busy")
        (self.session / "drain").touch()
        self.assertEqual(self.wait_exit(process), 0)
        ended = time.time()
        self.assertGreaterEqual(ended, busy["at"] + task - 0.05,
                                "left before its task was finished")
        self.assertIs(self.status("worker")["busy"], False)
        text = self.log_text(log)
        self.assertLess(text.index("task finished"), text.index("leaving with status 0"))

    def test_drain_present_at_start_takes_no_task(self):
        (self.session / "drain").touch()
        process, log = self.start("worker", dict(FAST, devkit_task_seconds=60))
        self.assertEqual(self.wait_exit(process), 0)
        self.assertNotIn("task started", self.log_text(log))
        self.assertIs(self.status("worker")["busy"], False)

    def test_idle_services_leave_on_drain(self):
        for service, config in (("worker", FAST),
                                ("metrics", dict(FAST, devkit_metrics_off=True))):
            with self.subTest(service=service):
                (self.session / "drain").unlink(missing_ok=True)
                process, _ = self.start(service, config)
                self.wait_for_status(service)
                (self.session / "drain").touch()
                self.assertEqual(self.wait_exit(process), 0)

    def test_ignore_drain_steering_keeps_running(self):
        process, log = self.start("worker", dict(FAST, devkit_ignore_drain=True))
        first = self.wait_for_status("worker")
        (self.session / "drain").touch()
        wait_until(lambda: "ignoring it" in self.log_text(log), "ignore line")
        self.wait_for_status("worker", lambda s: s["at"] > first["at"] + 0.5, "refresh")
        self.assertIsNone(process.poll())
        self.assertEqual(self.stop(process), 0)


class ProviderTestModeTest(ServiceTestCase):
    CASES = [
        # (name, configuration, environment, ok, text expected in "error")
        ("deepseek with key and model",
         {"chat_provider": "deepseek", "deepseek_model": "deepseek-chat"},
         {"TALLOWBAY_DEEPSEEK_KEY": DEEPSEEK_KEY}, True, ""),
        ("deepseek with an empty key",
         {"chat_provider": "deepseek", "deepseek_model": "deepseek-chat"},
         {"TALLOWBAY_DEEPSEEK_KEY": ""}, False, "DeepSeek"),
        ("deepseek with only the other provider's key",
         {"chat_provider": "deepseek", "deepseek_model": "deepseek-chat"},
         {"TALLOWBAY_OPENAI_KEY": OPENAI_KEY}, False, "DeepSeek"),
        ("deepseek with a blank model",
         {"chat_provider": "deepseek", "deepseek_model": "  ", "chat_model": "gpt-4o"},
         {"TALLOWBAY_DEEPSEEK_KEY": DEEPSEEK_KEY}, False, "DeepSeek"),
        ("provider missing counts as openai",
         {"chat_model": "gpt-4o"}, {"TALLOWBAY_OPENAI_KEY": OPENAI_KEY}, True, ""),
        ("provider not a string counts as openai",
         {"chat_provider": 5, "chat_model": "gpt-4o"},
         {"TALLOWBAY_OPENAI_KEY": OPENAI_KEY}, True, ""),
        ("openai reads chat_model, not deepseek_model",
         {"chat_provider": "openai", "deepseek_model": "deepseek-chat"},
         {"TALLOWBAY_OPENAI_KEY": OPENAI_KEY}, False, "OpenAI"),
        ("unknown provider",
         {"chat_provider": "other", "chat_model": "m"},
         {"TALLOWBAY_OPENAI_KEY": OPENAI_KEY}, False, "other"),
    ]

    def assert_one_json_object(self, result):
        self.assertEqual(result.returncode, 0)
        text = result.stdout.decode("utf-8")
        self.assertEqual(text.count("\n"), 1, text)
        answer = json.loads(text)
        self.assertEqual(set(answer), {"ok", "error"})
        self.assertIsInstance(answer["ok"], bool)
        self.assertIsInstance(answer["error"], str)
        return answer

    def test_answers(self):
        for name, config, env, ok, error in self.CASES:
            with self.subTest(name):
                result = self.provider_test(config, env)
                answer = self.assert_one_json_object(result)
                self.assertIs(answer["ok"], ok)
                if ok:
                    self.assertEqual(answer["error"], "")
                else:
                    self.assertIn(error, answer["error"])
                for key in (DEEPSEEK_KEY, OPENAI_KEY):
                    self.assertNotIn(key.encode(), result.stdout + result.stderr)

    def test_unreadable_configuration_is_a_failed_answer(self):
        for raw in (b"{not json", b"[true]"):
            with self.subTest(raw=raw):
                result = self.provider_test(None, {"TALLOWBAY_OPENAI_KEY": OPENAI_KEY},
                                            raw_config=raw)
                self.assertIs(self.assert_one_json_object(result)["ok"], False)

    def test_steered_answer_is_printed_as_given(self):
        cases = [({"ok": False, "error": "quota exceeded"},
                  b'{"ok": false, "error": "quota exceeded"}\n'),
                 ("not json at all", b"not json at all"),
                 ("log line\n{\"ok\": true}", b'log line\n{"ok": true}'),
                 ([True], b"[true]\n")]
        for override, expected in cases:
            with self.subTest(override=override):
                result = self.provider_test({"devkit_test_result": override})
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout, expected)


class RecordEnvTest(ServiceTestCase):
    def test_launch_record_masks_keys(self):
        record = self.home / "launch.json"
        process, log = self.start("worker", dict(FAST, devkit_record_env=str(record),
                                                 worker_token=TOKEN,
                                                 chat_provider="deepseek"),
                                  env={"TALLOWBAY_DEEPSEEK_KEY": DEEPSEEK_KEY,
                                       "UNRELATED": "plain value"})
        data = wait_until(lambda: read_json(record), "launch record")
        self.assertEqual(data["argv"], [str(SERVICES / SCRIPTS["worker"]), "--config",
                                        str(self.config_root / "voice-worker.json")])
        self.assertEqual(data["cwd"], str(self.config_root))
        self.assertEqual(data["pid"], process.pid)
        self.assertEqual(data["env"]["TALLOWBAY_SESSION"], str(self.session))
        self.assertEqual(data["env"]["TALLOWBAY_DEEPSEEK_KEY"], len(DEEPSEEK_KEY))
        self.assertEqual(data["env"]["UNRELATED"], "plain value")
        self.assertNotIn("TALLOWBAY_OPENAI_KEY", data["env"])
        self.assertNotIn(DEEPSEEK_KEY.encode(), record.read_bytes())
        self.assertEqual(stat.S_IMODE(record.stat().st_mode), 0o600)

        self.wait_for_status("worker")
        self.assertEqual(self.stop(process), 0)
        text = self.log_text(log)
        self.assertIn("provider key=<hidden, %d characters>" % len(DEEPSEEK_KEY), text)
        self.assertNotIn(DEEPSEEK_KEY, text)
        self.assertNotIn(TOKEN, text)

    def test_empty_key_is_recorded_as_length_zero(self):
        record = self.home / "launch.json"
        result = self.provider_test({"devkit_record_env": str(record),
                                     "chat_provider": "deepseek", "deepseek_model": "m"},
                                    {"TALLOWBAY_DEEPSEEK_KEY": ""})
        self.assertEqual(result.returncode, 0)
        data = read_json(record)
        self.assertEqual(data["env"]["TALLOWBAY_DEEPSEEK_KEY"], 0)
        self.assertNotIn("TALLOWBAY_SESSION", data["env"])
        self.assertEqual(data["cwd"], str(self.home))


if __name__ == "__main__":
    unittest.main()
