#!/usr/bin/python3
"""Zip archives for the unpacker's tests: a small valid one, and each way one can lie.

Usage:
  zip_fixtures.py zip CASE OUT
      writes the small archive of CASE to OUT
  zip_fixtures.py release CASE BUNDLE RELEASES ORIGIN
      writes the bundle's release archive, spoiled as CASE says, as RELEASES/Tallowbay-<v>.zip
      with a latest.json signed by the development key (v: the bundle's version); prints
      the sum of the sizes the zip's entries declare

Small cases: valid, descriptors, comment, utf8-names, unicode-path-same, prefix, offset-prefix,
trailing, name-mismatch, unicode-path, stored-size-short, deflated-size-short, setuid,
setgid, sticky, fifo, absolute, dotdot, duplicate, link-outside, write-through-link,
kind-disagrees; and, for N a number, depth-N (a file whose path has N components),
folders-N (N folders, each named by an entry and holding a file) and chains-N (N folders
that only the paths of files deep in them imply).
Release cases: tar-gz-front, cpio-front, unicode-path, setuid, setgid, sticky, deep-chains.

Needs Debian's /usr/bin/python3 (python3-cryptography for releases) and /usr/bin/bsdtar.
"""

import importlib.util
import io
import json
import os
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
STAMP = (2024, 5, 1, 12, 0, 0)
EXECUTABLE = "Tallowbay.app/Contents/MacOS/Tallowbay"
# A front that expands far beyond anything in the zip behind it, but compresses to little.
FILLER_BYTES = 48 * 1024 * 1024
# Files at the bottom of chains of nested folders that no entry names: a small archive that
# unpacks to 15,000 folders, its deepest paths longer than PATH_MAX.
DEEP_CHAINS = 50
DEEP_LEVELS = 300


def make_release_module():
    spec = importlib.util.spec_from_file_location(
        "make_release", ROOT / "devkit" / "release" / "make_release.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def info(name, mode, method=zipfile.ZIP_STORED, system=3):
    entry = zipfile.ZipInfo(name, date_time=STAMP)
    entry.create_system = system
    entry.external_attr = mode << 16
    entry.compress_type = method
    return entry


def small_entries(executable_mode=0o100755, link_target="MacOS/Tallowbay"):
    """(ZipInfo, data) of a small bundle: folders, a deflated executable, a link."""
    return [
        (info("Tallowbay.app/", 0o40755), b""),
        (info("Tallowbay.app/Contents/", 0o40755), b""),
        (info("Tallowbay.app/Contents/Info.plist", 0o100644), b"<plist/>\n"),
        (info("Tallowbay.app/Contents/MacOS/", 0o40700), b""),
        (info(EXECUTABLE, executable_mode, zipfile.ZIP_DEFLATED), b"#!/bin/sh\nexit 0\n" * 64),
        (info("Tallowbay.app/Contents/current", 0o120777), link_target.encode()),
    ]


def zip_bytes(entries, comment=b""):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.comment = comment
        for entry, data in entries:
            archive.writestr(entry, data)
    return buffer.getvalue()


class Unseekable(io.RawIOBase):
    """A sink without seek: zipfile then writes data descriptors after each entry."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, chunk):
        self.data += chunk
        return len(chunk)


def zip_with_descriptors(entries):
    sink = Unseekable()
    with zipfile.ZipFile(sink, "w") as archive:
        for entry, data in entries:
            archive.writestr(entry, data)
    return bytes(sink.data)


def headers(data, name):
    """Offsets of the local and the central header of the entry called name."""
    archive = zipfile.ZipFile(io.BytesIO(data))
    local = archive.getinfo(name).header_offset
    central = archive.start_dir
    while True:
        length, extra, comment = struct.unpack_from("<HHH", data, central + 28)
        if data[central + 46:central + 46 + length] == name.encode():
            return local, central
        central += 46 + length + extra + comment


def patch_sizes(data, name, compressed=None, size=None):
    """Rewrites the declared sizes of an entry in both of its headers."""
    data = bytearray(data)
    local, central = headers(bytes(data), name)
    if compressed is not None:
        struct.pack_into("<I", data, local + 18, compressed)
        struct.pack_into("<I", data, central + 20, compressed)
    if size is not None:
        struct.pack_into("<I", data, local + 22, size)
        struct.pack_into("<I", data, central + 24, size)
    return bytes(data)


def unicode_path(name):
    encoded = name.encode()
    return struct.pack("<HHB", 0x7075, 5 + len(encoded), 1) + struct.pack(
        "<I", zipfile.crc32(encoded)) + encoded


def sized_case(case, entries):
    """The depth-N, folders-N and chains-N cases; None for any other case."""
    kind, _, number = case.rpartition("-")
    if kind not in ("depth", "folders", "chains") or not number.isdigit():
        return None
    count = int(number)
    if kind == "depth":
        name = "Tallowbay.app/" + "d/" * (count - 2) + "end"
        return zip_bytes(entries + [(info(name, 0o100644), b"")])
    # The small bundle's three folders and Contents/Resources, implied by what lies in it.
    remaining = count - 4
    resources = "Tallowbay.app/Contents/Resources/"
    if kind == "folders":
        for index in range(remaining):
            folder = f"{resources}{index:05d}/"
            entries += [(info(folder, 0o40755), b""), (info(folder + "file", 0o100644), b"")]
        return zip_bytes(entries)
    index = 0
    while remaining > 0:
        length = min(remaining, 50)
        chain = "/".join(f"{index:03d}-{level:02d}" for level in range(length))
        entries.append((info(f"{resources}{chain}/end", 0o100644), b""))
        remaining -= length
        index += 1
    return zip_bytes(entries)


def small_case(case):
    entries = small_entries()
    sized = sized_case(case, entries)
    if sized is not None:
        return sized
    if case == "valid":
        return zip_bytes(entries)
    if case == "descriptors":
        return zip_with_descriptors(entries)
    if case == "comment":
        return zip_bytes(entries, comment=b"release notes")
    if case == "unicode-path-same":
        entries[2][0].extra = unicode_path(entries[2][0].filename)
        return zip_bytes(entries)
    if case == "utf8-names":
        # The same word composed and decomposed: two names, each kept byte for byte.
        for name in ("caf\u00e9", "cafe\u0301", "\u914d\u7f6e"):
            entries.append((info("Tallowbay.app/Contents/" + name, 0o100644), name.encode()))
        return zip_bytes(entries)
    if case == "prefix":
        # Offsets count from the zip's own start: readers shift them by the prefix.
        return b"\x1f\x8b" + b"front" * 100 + zip_bytes(entries)
    if case == "offset-prefix":
        # Offsets count from the file's start, as "zip -A" leaves a self-extractor.
        buffer = io.BytesIO()
        buffer.write(b"front" * 100)
        with zipfile.ZipFile(buffer, "a") as archive:
            for entry, data in entries:
                archive.writestr(entry, data)
        return buffer.getvalue()
    if case == "trailing":
        return zip_bytes(entries) + b"tail" * 10
    if case == "name-mismatch":
        data = bytearray(zip_bytes(entries))
        local, _ = headers(bytes(data), EXECUTABLE)
        data[local + 30 + len(EXECUTABLE) - 1] = ord("z")
        return bytes(data)
    if case == "unicode-path":
        entries[2][0].extra = unicode_path("Tallowbay.app/Contents/Info.plisT")
        return zip_bytes(entries)
    if case == "stored-size-short":
        data = zip_bytes(entries)
        return patch_sizes(data, "Tallowbay.app/Contents/Info.plist", compressed=4, size=4)
    if case == "deflated-size-short":
        big = "Tallowbay.app/Contents/big"
        data = zip_bytes(entries + [(info(big, 0o100644, zipfile.ZIP_DEFLATED),
                                     bytes(4 * 1024 * 1024))])
        return patch_sizes(data, big, size=100)
    if case in ("setuid", "setgid", "sticky"):
        bit = {"setuid": 0o4000, "setgid": 0o2000, "sticky": 0o1000}[case]
        return zip_bytes(small_entries(executable_mode=0o100755 | bit))
    if case == "fifo":
        return zip_bytes(entries + [(info("Tallowbay.app/pipe", 0o10644), b"")])
    if case == "absolute":
        return zip_bytes(entries + [(info("/tmp/Tallowbay.app", 0o100644), b"x")])
    if case == "dotdot":
        return zip_bytes(entries + [(info("Tallowbay.app/../../escaped", 0o100644), b"x")])
    if case == "duplicate":
        return zip_bytes(entries + [(info(EXECUTABLE, 0o100755), b"#!/bin/sh\nexit 1\n")])
    if case == "link-outside":
        return zip_bytes(small_entries(link_target="../../.."))
    if case == "write-through-link":
        return zip_bytes(entries + [(info("Tallowbay.app/Contents/current/other", 0o100644),
                                     b"x")])
    if case == "kind-disagrees":
        # A link by its Unix mode, but made on MS-DOS, where a reader may ignore that mode.
        return zip_bytes(entries + [(info("Tallowbay.app/Contents/alias", 0o120777,
                                          system=0), b"Info.plist")])
    raise SystemExit(f"unknown case {case}")


def front(kind):
    """A compressed archive that the zip is appended to."""
    with tempfile.TemporaryDirectory() as scratch:
        if kind == "tar-gz-front":
            buffer = io.BytesIO()
            with tarfile.open(fileobj=buffer, mode="w:gz", compresslevel=1) as tar:
                filler = tarfile.TarInfo("Tallowbay.app/filler")
                filler.size = FILLER_BYTES
                tar.addfile(filler, io.BytesIO(bytes(FILLER_BYTES)))
                pipe = tarfile.TarInfo("Tallowbay.app/pipe")
                pipe.type = tarfile.FIFOTYPE
                tar.addfile(pipe)
                hard = tarfile.TarInfo("Tallowbay.app/passwd")
                hard.type = tarfile.LNKTYPE
                hard.linkname = "/etc/passwd"
                tar.addfile(hard)
            return buffer.getvalue()
        if kind == "cpio-front":
            folder = Path(scratch) / "Tallowbay.app"
            folder.mkdir()
            with open(folder / "filler", "wb") as filler:
                filler.truncate(FILLER_BYTES)
            return subprocess.run(["/usr/bin/bsdtar", "--format=cpio", "-c", "-z", "-f", "-",
                                   "-C", scratch, "Tallowbay.app"],
                                  check=True, stdout=subprocess.PIPE).stdout
    raise SystemExit(f"unknown front {kind}")


def release_case(case, bundle, releases, origin):
    tool = make_release_module()
    version = tool.bundle_version(Path(bundle))
    with tempfile.TemporaryDirectory() as scratch:
        plain = Path(scratch) / "plain.zip"
        tool.write_archive(Path(bundle), plain)
        data = plain.read_bytes()
    archive = zipfile.ZipFile(io.BytesIO(data))
    entries = [(entry, archive.read(entry)) for entry in archive.infolist()]
    if case in ("tar-gz-front", "cpio-front"):
        data = front(case) + data
    elif case == "unicode-path":
        # Checked as a harmless resource, named as the executable by readers that take the
        # Unicode Path field: a program that passes the self-test.
        extra = info("Tallowbay.app/Contents/Resources/harmless", 0o100755)
        extra.extra = unicode_path(EXECUTABLE)
        entries.append((extra, b"#!/bin/sh\nexit 0\n"))
        data = zip_bytes(entries)
    elif case == "deep-chains":
        chain = "/".join(f"{level:03d}-nested-folder" for level in range(DEEP_LEVELS))
        for index in range(DEEP_CHAINS):
            entries.append((info(f"Tallowbay.app/Contents/Resources/deep/{index:02d}/{chain}/end",
                                 0o100644), b""))
        data = zip_bytes(entries)
    elif case in ("setuid", "setgid", "sticky"):
        bit = {"setuid": 0o4000, "setgid": 0o2000, "sticky": 0o1000}[case]
        for entry, _ in entries:
            if entry.filename == EXECUTABLE:
                entry.external_attr |= bit << 16
        data = zip_bytes(entries)
    else:
        raise SystemExit(f"unknown case {case}")

    name = f"Tallowbay-{version}.zip"
    document = json.dumps({
        "version": version,
        "url": f"{origin}/updates/mac/{name}",
        "sha256": __import__("hashlib").sha256(data).hexdigest(),
        "size": len(data),
        "minimum_macos": 13,
    }, separators=(",", ":")).encode()
    releases = Path(releases)
    (releases / name).write_bytes(data)
    (releases / "latest.json").write_bytes(tool.manifest(document,
                                                         tool.load_key(tool.DEFAULT_KEY)))
    print(sum(entry.file_size for entry, _ in entries))


def main(argv):
    if len(argv) == 3 and argv[0] == "zip":
        Path(argv[2]).write_bytes(small_case(argv[1]))
        return 0
    if len(argv) == 5 and argv[0] == "release":
        release_case(*argv[1:])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
