"""The stand-in console's pairing and metrics routes over real HTTPS on a free port."""

import hashlib
import http.cookies
import json
import stat
import unittest

from test_console import ConsoleProcess, ConsoleTestCase

LOGIN = "/admin/login"
PAIR = "/admin/mac/pair"
METRICS = "/v1/metrics"


class PairingConsoleTest(ConsoleTestCase):
    def setUp(self):
        super().setUp()
        self.console = self.start().wait_ready()
        self.origin = f"https://localhost:{self.console.port}"
        self.password = (self.console.data / "admin-password").read_text().strip()

    def post(self, path, body, headers=None, origin=True):
        """(status, headers, body bytes) of one POST on a fresh connection."""
        sent = {"Content-Type": "application/json"}
        if origin:
            sent["Origin"] = self.origin
        sent.update(headers or {})
        connection = self.console.connection()
        try:
            connection.request("POST", path, body=body, headers=sent)
            response = connection.getresponse()
            return response.status, response.headers, response.read()
        finally:
            connection.close()

    def log_in(self):
        status, headers, _ = self.post(LOGIN, json.dumps({"password": self.password}))
        self.assertEqual(status, 200)
        cookie = http.cookies.SimpleCookie(headers["Set-Cookie"])["tallowbay_admin"]
        return cookie

    def pair(self, cookie):
        return self.post(PAIR, b"{}", {"Cookie": f"tallowbay_admin={cookie.value}"})

    def test_login_pair_and_report_with_the_issued_token(self):
        mode = stat.S_IMODE((self.console.data / "admin-password").stat().st_mode)
        self.assertEqual(mode, 0o600)
        self.assertGreaterEqual(len(self.password), 20)
        self.assertNotIn(self.password, self.console.stdout.read_text())
        self.assertNotIn(self.password, self.console.notes())

        cookie = self.log_in()
        self.assertTrue(cookie["httponly"])
        self.assertTrue(cookie["secure"])
        self.assertEqual(cookie["samesite"], "Strict")
        self.assertEqual(cookie["path"], "/admin")

        issued = []
        for _ in range(2):  # one session pairs twice: fresh tokens each time
            status, _, body = self.pair(cookie)
            self.assertEqual(status, 200)
            tokens = json.loads(body)
            self.assertEqual(sorted(tokens), ["worker_token", "write_token"])
            self.assertTrue(all(len(token) >= 32 for token in tokens.values()))
            issued.append(tokens)
        self.assertEqual(len({t for tokens in issued for t in tokens.values()}), 4)

        report = {"host": "mac", "cpu": {"percent": 12.5}, "memory": {"percent": 40},
                  "disk": {"percent": 70}}
        status, _, _ = self.post(METRICS, json.dumps(report),
                                 {"Authorization": f"Bearer {issued[0]['write_token']}"},
                                 origin=False)
        self.assertEqual(status, 200)
        lines = (self.console.data / "metrics-reports.log").read_text().splitlines()
        self.assertEqual(len(lines), 1)
        line = json.loads(lines[0])
        self.assertEqual(line["report"], report)
        self.assertEqual(line["pairing"], 1)
        self.assertEqual(line["write_token_sha256"],
                         hashlib.sha256(issued[0]["write_token"].encode()).hexdigest())
        self.assertIn("metrics report from mac (pairing 1): cpu 12.5 %, memory 40.0 %, "
                      "disk 70.0 %", self.console.stdout.read_text())
        for tokens in issued:
            for token in tokens.values():
                for where in ("metrics-reports.log", "issued-tokens.json", "requests.log"):
                    self.assertNotIn(token, (self.console.data / where).read_text())


    def test_restart_keeps_the_password_and_the_issued_tokens(self):
        tokens = json.loads(self.pair(self.log_in())[2])
        self.assertEqual(self.console.stop(), 0)
        self.console = self.restart()
        self.assertEqual((self.console.data / "admin-password").read_text().strip(),
                         self.password)
        status, _, _ = self.post(METRICS, b"{}",
                                 {"Authorization": f"Bearer {tokens['write_token']}"},
                                 origin=False)
        self.assertEqual(status, 200)

    def restart(self):
        folder = self.dir / "console"
        console = ConsoleProcess(folder, self.dir / "ca")  # the same data folder
        self.consoles.append(console)
        console.wait_ready()
        self.origin = f"https://localhost:{console.port}"
        return console

    def test_refusals(self):
        cookie = self.log_in()
        token = json.loads(self.pair(cookie)[2])["write_token"]
        right = json.dumps({"password": self.password})
        session = {"Cookie": f"tallowbay_admin={cookie.value}"}
        cases = [
            # (name, path, body, headers, with Origin, status)
            ("wrong password", LOGIN, json.dumps({"password": self.password + "x"}), {}, True,
             401),
            ("password of blanks", LOGIN, json.dumps({"password": "   "}), {}, True, 401),
            ("login without Origin", LOGIN, right, {}, False, 403),
            ("login from another origin", LOGIN, right, {"Origin": "https://evil.example"},
             True, 403),
            ("login as a form", LOGIN, right,
             {"Content-Type": "application/x-www-form-urlencoded"}, True, 415),
            ("login body not an object", LOGIN, "[]", {}, True, 400),
            ("password not a string", LOGIN, json.dumps({"password": 1}), {}, True, 400),
            ("pair without a cookie", PAIR, "{}", {}, True, 401),
            ("pair with an unknown session", PAIR, "{}",
             {"Cookie": "tallowbay_admin=forged"}, True, 401),
            ("pair without Origin", PAIR, "{}", session, False, 403),
            ("metrics without a token", METRICS, "{}", {}, False, 401),
            ("metrics with another token", METRICS, "{}",
             {"Authorization": "Bearer " + "x" * 43}, False, 401),
            ("metrics with the worker's scheme", METRICS, "{}",
             {"Authorization": f"Basic {token}"}, False, 401),
            ("metrics report not an object", METRICS, "[1]",
             {"Authorization": f"Bearer {token}"}, False, 400),
        ]
        for name, path, body, headers, origin, status in cases:
            with self.subTest(name):
                self.assertEqual(self.post(path, body, headers, origin)[0], status)

    def test_pairing_faults(self):
        cookie = self.log_in()
        short = "s" * 31
        cases = [
            # (rule for the pairing path, status, check of the body)
            ({"json_members": {"admin": True}},
             200, lambda answer: answer["admin"] is True and len(answer["write_token"]) == 43),
            ({"json_members": {"write_token": short}},
             200, lambda answer: answer["write_token"] == short),
            ({"body": "<html>maintenance</html>"}, 200, None),
            ({"status": 204}, 204, None),
        ]
        for rule, status, check in cases:
            with self.subTest(rule=rule):
                self.console.set_faults({PAIR: rule})
                got, _, body = self.pair(cookie)
                self.assertEqual(got, status)
                if check is not None:
                    self.assertTrue(check(json.loads(body)), body)
                elif "body" in rule:
                    self.assertEqual(body, rule["body"].encode())
        # Members for an answer that is no JSON object, and both body rules at once: 500.
        self.console.set_faults({LOGIN: {"status": 401, "json_members": {}},
                                 PAIR: {"body": "x", "json_members": {}}})
        status, _, body = self.post(LOGIN, json.dumps({"password": self.password}))
        self.assertEqual((status, b"JSON object" in body), (500, True))
        status, _, body = self.pair(cookie)
        self.assertEqual((status, b"exclude each other" in body), (500, True))


if __name__ == "__main__":
    unittest.main()
