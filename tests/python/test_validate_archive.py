"""validate_archive.py run as the staging step runs it: interpreter, script, archive path."""

import stat
import subprocess
import tempfile
import unittest
import warnings
import zipfile
from pathlib import Path

from service_harness import PATIENCE, PYTHON, SERVICES, clean_environment

APP = "Tallowbay.app"
PLIST = b'<?xml version="1.0"?><plist version="1.0"><dict></dict></plist>'


def d(name):
    return (name, "dir", b"")


def f(name, data=b"data", mode=0o644):
    return (name, "file", data, mode)


def link(name, target):
    return (name, "link", target.encode())


# A small bundle in the shape the build produces, with one link that stays inside.
BUNDLE = [
    d(f"{APP}/"), d(f"{APP}/Contents/"),
    f(f"{APP}/Contents/Info.plist", PLIST),
    d(f"{APP}/Contents/MacOS/"),
    f(f"{APP}/Contents/MacOS/Tallowbay", b"\x7fELF...", 0o755),
    d(f"{APP}/Contents/Resources/"),
    f(f"{APP}/Contents/Resources/agent.py", b"print('hi')\n"),
    d(f"{APP}/Contents/Frameworks/"),
    link(f"{APP}/Contents/Frameworks/Current", "../Resources"),
]


def without(name):
    return [entry for entry in BUNDLE if entry[0] != name]


def write_zip(path, entries, compression=zipfile.ZIP_DEFLATED):
    with warnings.catch_warnings(), \
            zipfile.ZipFile(path, "w", compression=compression) as archive:
        warnings.simplefilter("ignore")  # duplicate names are written on purpose
        for entry in entries:
            name, kind, data = entry[0], entry[1], entry[2]
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.create_system = 3
            info.compress_type = compression
            if kind == "dir":
                info.external_attr = (stat.S_IFDIR | 0o755) << 16 | 0x10
            elif kind == "link":
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
            elif kind == "fifo":
                info.external_attr = (stat.S_IFIFO | 0o644) << 16
            else:
                info.external_attr = (stat.S_IFREG | entry[3]) << 16
            archive.writestr(info, data)


class ValidateArchiveTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self._tmp.cleanup)
        self.dir = Path(self._tmp.name)

    def validate(self, path):
        return subprocess.run([str(PYTHON), str(SERVICES / "validate_archive.py"), str(path)],
                              env=clean_environment(), capture_output=True, timeout=PATIENCE)

    def zip_of(self, entries, name="release.zip", **options):
        path = self.dir / name
        write_zip(path, entries, **options)
        return path

    def assert_rejected(self, path, reason):
        result = self.validate(path)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(reason, result.stderr.decode())

    def test_acceptable_archives(self):
        cases = [
            ("bundle with an inner link", BUNDLE, zipfile.ZIP_DEFLATED),
            ("no folder entries", [e for e in BUNDLE if e[1] != "dir"], zipfile.ZIP_DEFLATED),
            ("link to the bundle root", BUNDLE + [link(f"{APP}/Contents/Root", "..")],
             zipfile.ZIP_DEFLATED),
            ("stored, not deflated", BUNDLE, zipfile.ZIP_STORED),
        ]
        for name, entries, compression in cases:
            with self.subTest(name):
                result = self.validate(self.zip_of(entries, compression=compression))
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stderr, b"")

    def test_unsafe_or_incomplete_archives(self):
        cases = [
            ("absolute path", BUNDLE + [f(f"/{APP}/Contents/evil")], "absolute path"),
            ("drive letter", BUNDLE + [f("C:/evil")], "absolute path"),
            ("parent component", BUNDLE + [f(f"{APP}/../evil")], "'..'"),
            ("dot component", BUNDLE + [f(f"{APP}/./Contents/x")], "'.' component"),
            ("backslash", BUNDLE + [f(f"{APP}\\Contents\\x")], "backslash"),
            ("two top folders", BUNDLE + [d("Other.app/"), f("Other.app/x")], "outside"),
            ("top-level file", BUNDLE + [f("README")], "outside"),
            ("bundle is a file", [f(APP)], "must be a folder"),
            ("link escaping", BUNDLE + [link(f"{APP}/Contents/esc", "../../../etc")],
             "leaves"),
            ("link to the archive root", BUNDLE + [link(f"{APP}/Contents/up", "../..")],
             "leaves"),
            ("absolute link", BUNDLE + [link(f"{APP}/Contents/abs", "/etc/passwd")],
             "absolute target"),
            ("escape through another link",
             BUNDLE + [link(f"{APP}/Contents/MacOS/top", "../.."),
                       link(f"{APP}/Contents/sneaky", "MacOS/top/..")], "leaves"),
            ("link loop", BUNDLE + [link(f"{APP}/a", "b"), link(f"{APP}/b", "a")], "loop"),
            ("entry below a link",
             BUNDLE + [link(f"{APP}/Contents/l", "MacOS"), f(f"{APP}/Contents/l/x")],
             "below the non-folder"),
            ("missing executable", without(f"{APP}/Contents/MacOS/Tallowbay"),
             "Contents/MacOS/Tallowbay is missing"),
            ("missing Info.plist", without(f"{APP}/Contents/Info.plist"),
             "Contents/Info.plist is missing"),
            ("executable is a link",
             without(f"{APP}/Contents/MacOS/Tallowbay")
             + [link(f"{APP}/Contents/MacOS/Tallowbay", "../Resources/agent.py")],
             "not a regular file"),
            ("duplicate entry", BUNDLE + [f(f"{APP}/Contents/Info.plist", b"other")],
             "more than once"),
            ("special file", BUNDLE + [(f"{APP}/Contents/pipe", "fifo", b"")],
             "not a file, folder or link"),
        ]
        for name, entries, reason in cases:
            with self.subTest(name):
                self.assert_rejected(self.zip_of(entries), reason)

    def test_files_that_are_not_usable_zips(self):
        text = self.dir / "text.zip"
        text.write_text("not a zip at all\n")
        empty = self.dir / "empty.zip"
        empty.write_bytes(b"")
        # A stored entry whose bytes were altered after the CRC was computed.
        corrupt = self.zip_of(BUNDLE, name="corrupt.zip", compression=zipfile.ZIP_STORED)
        data = corrupt.read_bytes()
        corrupt.write_bytes(data.replace(b"print('hi')", b"print('HI')"))
        for path, reason in ((text, "not a zip"), (empty, "not a zip"),
                             (self.dir / "missing.zip", "cannot read"),
                             (corrupt, "unreadable")):
            with self.subTest(path.name):
                self.assert_rejected(path, reason)

    def test_size_and_count_limits(self):
        many = BUNDLE + [f(f"{APP}/Contents/Resources/f{i}", b"") for i in range(20001)]
        self.assert_rejected(self.zip_of(many, name="many.zip"), "more than 20000")

        # Three entries of 180 MiB of zeros: each below the limit, together above it.
        bomb = self.zip_of(BUNDLE, name="bomb.zip")
        with zipfile.ZipFile(bomb, "a", compression=zipfile.ZIP_DEFLATED,
                             compresslevel=1) as archive:
            chunk = bytes(1 << 20)
            for index in range(3):
                with archive.open(f"{APP}/Contents/Resources/zeros{index}", "w",
                                  force_zip64=True) as stream:
                    for _ in range(180):
                        stream.write(chunk)
        self.assertLess(bomb.stat().st_size, 4 << 20)
        self.assert_rejected(bomb, "more than 536870912")

    def test_usage(self):
        result = subprocess.run([str(PYTHON), str(SERVICES / "validate_archive.py")],
                                env=clean_environment(), capture_output=True, timeout=PATIENCE)
        self.assertEqual(result.returncode, 2)


if __name__ == "__main__":
    unittest.main()
