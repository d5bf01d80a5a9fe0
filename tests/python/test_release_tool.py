"""devkit/release/make_release.py run as a developer runs it, on a small bundle built here."""

import base64
import datetime
import hashlib
import json
import os
import plistlib
import shutil
import stat
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from service_harness import PATIENCE, PYTHON, ROOT, SERVICES, clean_environment

TOOL = ROOT / "devkit" / "release" / "make_release.py"
PUBLIC_KEY = ROOT / "devkit" / "keys" / "update-dev-public.b64"
SYSTEM_PYTHON = "/usr/bin/python3"


def make_bundle(folder, version="2.4.5"):
    """A bundle in the shape the build produces, with a nested folder and links inside it."""
    app = Path(folder) / "Tallowbay.app"
    contents = app / "Contents"
    python_bin = contents / "Resources" / "runtime" / "x86_64" / "python" / "bin"
    for path in (contents / "MacOS", python_bin, contents / "Frameworks"):
        path.mkdir(parents=True)
    (contents / "Info.plist").write_bytes(plistlib.dumps({
        "CFBundleIdentifier": "app.tallowbay.agent", "CFBundleExecutable": "Tallowbay",
        "CFBundleShortVersionString": version}))
    executable = contents / "MacOS" / "Tallowbay"
    executable.write_bytes(b"#!/bin/sh\necho Tallowbay\n" + os.urandom(200_000))
    executable.chmod(0o755)
    (python_bin / "python3.12").write_text("#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n")
    (python_bin / "python3.12").chmod(0o755)
    (contents / "Resources" / "agent.py").write_text("print('metrics')\n")
    (contents / "Resources" / "agent.py").chmod(0o644)
    (contents / "Frameworks" / "Current").symlink_to("../Resources")
    (python_bin / "python3").symlink_to("python3.12")
    return app


def tree(root):
    """{relative path: ("link", target) | ("dir", mode) | ("file", mode, bytes)} under root."""
    result = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = Path(folder) / name
            key = str(path.relative_to(root))
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                result[key] = ("link", os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                result[key] = ("dir", stat.S_IMODE(info.st_mode))
            else:
                result[key] = ("file", stat.S_IMODE(info.st_mode), path.read_bytes())
    return result


class ReleaseToolTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="tallowbay-release-")
        self.addCleanup(self._tmp.cleanup)
        self.dir = Path(self._tmp.name)
        self.bundle = make_bundle(self.dir / "build")
        self.out = self.dir / "out"

    def release(self, *extra, bundle=None):
        return subprocess.run([str(TOOL), "--bundle", str(bundle or self.bundle),
                               "--out", str(self.out), *extra],
                              env=clean_environment(), capture_output=True, text=True,
                              timeout=PATIENCE)

    def released(self, *extra, bundle=None):
        result = self.release(*extra, bundle=bundle)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def document(self):
        manifest = json.loads((self.out / "latest.json").read_bytes())
        payload = base64.b64decode(manifest["payload"], validate=True)
        return manifest, payload, json.loads(payload)

    def test_archive_passes_the_check_and_unpacks_with_modes_and_links(self):
        result = self.released()
        archive = self.out / "Tallowbay-2.4.5.zip"
        self.assertEqual(result.stdout.split(), [str(archive), str(self.out / "latest.json")])

        check = subprocess.run([str(PYTHON), str(SERVICES / "validate_archive.py"), str(archive)],
                               env=clean_environment(), capture_output=True, timeout=PATIENCE)
        self.assertEqual(check.returncode, 0, check.stderr)

        unpacked = self.dir / "unpacked"
        unpacked.mkdir()
        subprocess.run(["/usr/bin/bsdtar", "-x", "-f", str(archive), "-C", str(unpacked)],
                       check=True, timeout=PATIENCE)
        self.assertEqual(os.listdir(unpacked), ["Tallowbay.app"])
        self.assertEqual(tree(unpacked / "Tallowbay.app"), tree(self.bundle))
        executable = unpacked / "Tallowbay.app" / "Contents" / "MacOS" / "Tallowbay"
        self.assertTrue(os.access(executable, os.X_OK))
        self.assertEqual(subprocess.run([str(executable)], capture_output=True,
                                        timeout=PATIENCE).stdout, b"Tallowbay\n")

    def test_entries_come_in_a_fixed_order_with_folders_first(self):
        self.released()
        first = zipfile.ZipFile(self.out / "Tallowbay-2.4.5.zip").namelist()
        self.released()
        self.assertEqual(zipfile.ZipFile(self.out / "Tallowbay-2.4.5.zip").namelist(), first)
        self.assertEqual(first[0], "Tallowbay.app/")
        for index, name in enumerate(first):
            parent = name.rstrip("/").rpartition("/")[0] + "/"
            if parent != "/":
                self.assertIn(parent, first[:index], f"{name} comes before its folder")
        self.assertEqual(len(first), len(set(first)))

    def test_manifest_is_signed_and_describes_the_archive(self):
        self.released()
        manifest, payload, document = self.document()
        archive = (self.out / "Tallowbay-2.4.5.zip").read_bytes()
        self.assertEqual(set(manifest), {"payload", "signature"})
        self.assertEqual(base64.b64encode(payload).decode(), manifest["payload"])
        self.assertLessEqual((self.out / "latest.json").stat().st_size, 16383)
        self.assertEqual(document, {
            "version": "2.4.5", "url": "https://localhost:8443/updates/mac/Tallowbay-2.4.5.zip",
            "sha256": hashlib.sha256(archive).hexdigest(), "size": len(archive),
            "minimum_macos": 13})

        key = Ed25519PublicKey.from_public_bytes(base64.b64decode(PUBLIC_KEY.read_text()))
        signature = base64.b64decode(manifest["signature"], validate=True)
        self.assertEqual(len(signature), 64)
        key.verify(signature, payload)
        with self.assertRaises(InvalidSignature):
            key.verify(signature, payload.replace(b"2.4.5", b"2.4.6", 1))

    def test_version_origin_and_minimum_overrides(self):
        self.released("--version", "2.4.7", "--origin", "https://127.0.0.1:9443/",
                      "--minimum-macos", "14")
        _, _, document = self.document()
        self.assertEqual(document["version"], "2.4.7")
        self.assertEqual(document["url"], "https://127.0.0.1:9443/updates/mac/Tallowbay-2.4.7.zip")
        self.assertEqual(document["minimum_macos"], 14)
        archive = self.out / "Tallowbay-2.4.7.zip"
        self.assertEqual(document["size"], archive.stat().st_size)
        # The bundle inside keeps its own version: only the channel announces another one.
        with zipfile.ZipFile(archive) as opened:
            plist = plistlib.loads(opened.read("Tallowbay.app/Contents/Info.plist"))
        self.assertEqual(plist["CFBundleShortVersionString"], "2.4.5")
        self.assertFalse((self.out / "Tallowbay-2.4.5.zip").exists())

    def test_archives_are_the_same_bytes_whatever_the_files_times(self):
        self.released()
        first = (self.out / "Tallowbay-2.4.5.zip").read_bytes()
        for folder, _, files in os.walk(self.bundle):
            for name in files:
                os.utime(Path(folder) / name, (1_700_000_000, 1_700_000_000),
                         follow_symlinks=False)
        self.released()
        self.assertEqual((self.out / "Tallowbay-2.4.5.zip").read_bytes(), first)

    def test_delta_from_an_earlier_archive_gives_back_the_archive_and_is_signed(self):
        earlier = self.dir / "earlier" / "Tallowbay.app"
        shutil.copytree(self.bundle, earlier, symlinks=True)
        plist = earlier / "Contents" / "Info.plist"
        plist.write_bytes(plist.read_bytes().replace(b"2.4.5", b"2.4.4"))
        self.released(bundle=earlier)
        old = self.dir / "Tallowbay-2.4.4.zip"
        os.replace(self.out / "Tallowbay-2.4.4.zip", old)
        (self.bundle / "Contents" / "Resources" / "agent.py").write_text("print('metrics 2')\n")
        result = self.release("--delta-from", str(old))
        self.assertEqual(result.returncode, 0, result.stderr)
        delta = self.out / "Tallowbay-2.4.5-from-2.4.4.zst"
        archive = self.out / "Tallowbay-2.4.5.zip"
        self.assertEqual(result.stdout.split(),
                         [str(archive), str(delta), str(self.out / "latest.json")])
        restored = subprocess.run(["zstd", "-d", "-c", "--long=28", f"--patch-from={old}",
                                   str(delta)], check=True, capture_output=True,
                                  timeout=PATIENCE).stdout
        self.assertEqual(restored, archive.read_bytes())
        # Only one small script changed: the unchanged entries, the 200 kB executable among
        # them, are the same bytes in both archives and cost next to nothing.
        self.assertLess(delta.stat().st_size, 2_000)
        _, _, document = self.document()
        self.assertEqual(document["deltas"], [{
            "from": "2.4.4", "from_sha256": hashlib.sha256(old.read_bytes()).hexdigest(),
            "sha256": hashlib.sha256(delta.read_bytes()).hexdigest(),
            "size": delta.stat().st_size}])

    def test_delta_refusals_write_nothing(self):
        self.released()
        same = self.dir / "same.zip"
        os.replace(self.out / "Tallowbay-2.4.5.zip", same)
        os.remove(self.out / "latest.json")
        not_zip = self.dir / "not.zip"
        not_zip.write_bytes(b"not a zip")
        for what, old, reason in [("the release's own version", same, "of version 2.4.5"),
                                  ("no archive", not_zip, "cannot read the version")]:
            with self.subTest(what):
                result = self.release("--delta-from", str(old))
                self.assertEqual(result.returncode, 1)
                self.assertIn(reason, result.stderr)
                self.assertEqual(list(self.out.iterdir()), [])
    def test_phased_release(self):
        self.released("--phased-days", "7", "--phased-since", "2026-05-04T11:00:00.5+02:00")
        _, _, document = self.document()
        self.assertEqual(document["phased"], {"since": "2026-05-04T09:00:00Z", "days": 7})

        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        self.released("--phased-days", "30")
        after = datetime.datetime.now(datetime.timezone.utc)
        _, _, document = self.document()
        self.assertEqual(document["phased"]["days"], 30)
        since = document["phased"]["since"]
        self.assertRegex(since, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertTrue(before <= datetime.datetime.fromisoformat(since) <= after, since)

    def test_refusals_write_nothing(self):
        ec_key = self.dir / "ec.pem"
        ec_key.write_bytes(ec.generate_private_key(ec.SECP256R1()).private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()))
        escaping = make_bundle(self.dir / "escaping")
        (escaping / "Contents" / "Resources" / "outside").symlink_to("../../../secrets")
        absolute = make_bundle(self.dir / "absolute")
        (absolute / "Contents" / "Resources" / "python").symlink_to("/usr/bin/python3")
        no_plist = make_bundle(self.dir / "no-plist")
        (no_plist / "Contents" / "Info.plist").unlink()
        fifo = make_bundle(self.dir / "fifo")
        os.mkfifo(fifo / "Contents" / "Resources" / "pipe")
        cases = [
            ("link leaving the bundle", escaping, [], "leaves"),
            ("absolute link", absolute, [], "absolute"),
            ("no Info.plist", no_plist, [], "Info.plist"),
            ("a fifo", fifo, [], "neither a file"),
            ("not an Ed25519 key", self.bundle, ["--key", str(ec_key)], "not an Ed25519"),
            ("version with a slash", self.bundle, ["--version", "../2.4.5"], "version"),
            ("origin with a path", self.bundle, ["--origin", "https://localhost:8443/x"],
             "--origin"),
            ("a phase of 0 days", self.bundle, ["--phased-days", "0"], "--phased-days"),
            ("a phase of 31 days", self.bundle, ["--phased-days", "31"], "--phased-days"),
            ("a phase start without a zone", self.bundle,
             ["--phased-days", "7", "--phased-since", "2026-05-04T09:00:00"], "--phased-since"),
            ("a phase start that is no time", self.bundle,
             ["--phased-days", "7", "--phased-since", "tomorrow"], "--phased-since"),
            ("a phase start without days", self.bundle,
             ["--phased-since", "2026-05-04T09:00:00Z"], "--phased-since needs --phased-days"),
        ]
        for what, bundle, extra, reason in cases:
            with self.subTest(what):
                result = self.release(*extra, bundle=bundle)
                self.assertEqual(result.returncode, 1)
                self.assertIn(reason, result.stderr)
                self.assertEqual(list(self.out.iterdir()) if self.out.exists() else [], [])


if __name__ == "__main__":
    unittest.main()
