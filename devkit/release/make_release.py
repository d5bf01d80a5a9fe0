#!/usr/bin/python3
"""Turns a built Tallowbay.app into a release for the update channel.

Usage: make_release.py --bundle PATH --out DIR [--origin URL] [--key PEM]
                       [--version TEXT] [--minimum-macos N] [--delta-from OLD.zip ...]
                       [--phased-days N [--phased-since TIME]]

Writes these files into DIR and prints their paths:

  Tallowbay-<version>.zip  the bundle under one top folder "Tallowbay.app": entries in sorted
                           order, folders before what they hold, Unix modes in the external
                           attributes, symbolic links stored as links (never followed)
  Tallowbay-<version>-from-<old>.zst
                           for each --delta-from OLD.zip (an earlier release's archive, of
                           version <old>): the new archive as one zstd frame against OLD.zip as
                           its reference (zstd -19 --long=28 --patch-from=OLD.zip)
  latest.json              {"payload": Base64 of the release document, "signature": Base64 of
                           the Ed25519 signature over exactly those bytes}

The release document is {"version", "url", "sha256", "size", "minimum_macos"}, the url being
<origin>/updates/mac/Tallowbay-<version>.zip, and with deltas also "deltas": [{"from",
"from_sha256", "sha256", "size"}], the digests and sizes of each old archive and its delta.
An agent that keeps the archive <old> fetches the delta instead of the archive; one that
does not know deltas ignores the member.

Archives are deterministic: the same bundle gives the same bytes. Entries come in sorted
order, every entry carries the same fixed time, and files are deflated at one fixed level, so
a file that did not change between two releases is stored byte for byte the same, and a
delta between them is about the size of the changed entries (deflated, a changed entry
differs throughout).

The version defaults to the bundle's CFBundleShortVersionString; --version publishes another
one (for update tests). The archive is checked with devkit/services/validate_archive.py
before anything is written in place.

--phased-days N (1 to 30) phases the release in: the document gains
"phased": {"since": TIME, "days": N}, and each agent installs it from its own moment within
N days after TIME (--phased-since, an ISO 8601 time with an offset or "Z", written as RFC 3339
UTC; default now) on its timed checks; a check the user asks for installs it at once. To stop
a phased release, publish the previous release's latest.json again.

Needs Debian's /usr/bin/python3 with python3-cryptography, and the zstd program for deltas.
"""

import argparse
import base64
import datetime
import hashlib
import importlib.util
import json
import os
import plistlib
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import urllib.parse
import zipfile
from pathlib import Path

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

ROOT = Path(__file__).resolve().parents[2]
DEFAULT_KEY = ROOT / "devkit" / "keys" / "update-dev-private.pem"
VALIDATOR = ROOT / "devkit" / "services" / "validate_archive.py"
DEFAULT_ORIGIN = "https://localhost:8443"
TOP = "Tallowbay.app"
MANIFEST_NAME = "latest.json"
# The agent refuses a larger manifest without reading it.
MAX_MANIFEST_BYTES = 16383
# A version becomes part of a file name and a URL path: keep it to safe characters.
VERSION_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+-]*")
# Every entry carries this time (the earliest a zip can store), whatever the files' own, so
# that the same bundle always gives the same archive.
ENTRY_TIME = (1980, 1, 1, 0, 0, 0)
# zlib's level for every deflated entry, set rather than left to a default.
DEFLATE_LEVEL = 6
# The phase of a phased release, in days, as agents accept it.
PHASED_DAYS = range(1, 31)
COPY_CHUNK = 1024 * 1024
ZSTD = "zstd"
# The window of a delta: 2^28 bytes reaches back over a whole archive of the largest size a
# release may have (179999999 bytes); the agent refuses deltas that need more.
DELTA_WINDOW_LOG = 28


class ReleaseError(Exception):
    """The release cannot be made; the message says why."""


def bundle_version(bundle):
    plist_path = bundle / "Contents" / "Info.plist"
    try:
        with open(plist_path, "rb") as stream:
            info = plistlib.load(stream)
    except (OSError, plistlib.InvalidFileException, ValueError) as error:
        raise ReleaseError(f"cannot read {plist_path}: {error}") from None
    version = info.get("CFBundleShortVersionString") if isinstance(info, dict) else None
    if not isinstance(version, str) or not version:
        raise ReleaseError(f"{plist_path} has no CFBundleShortVersionString")
    return version


def bundle_entries(bundle):
    """(archive name, path on disk, lstat) of every entry, top folder first, sorted.

    Sorting the names of each folder and walking depth first gives the same order on every
    run and places each folder before its contents.
    """
    entries = [(TOP + "/", bundle, os.lstat(bundle))]

    def walk(folder, prefix):
        for name in sorted(os.listdir(folder)):
            path = folder / name
            info = os.lstat(path)
            if stat.S_ISDIR(info.st_mode):
                entries.append((f"{prefix}{name}/", path, info))
                walk(path, f"{prefix}{name}/")
            elif stat.S_ISREG(info.st_mode) or stat.S_ISLNK(info.st_mode):
                entries.append((prefix + name, path, info))
            else:
                raise ReleaseError(f"{path} is neither a file, a folder nor a symbolic link")

    walk(bundle, TOP + "/")
    return entries


def zip_info(name, info):
    entry = zipfile.ZipInfo(name, date_time=ENTRY_TIME)
    entry.create_system = 3  # Unix: the high 16 bits of external_attr hold st_mode
    entry.external_attr = (stat.S_IFMT(info.st_mode) | stat.S_IMODE(info.st_mode)) << 16
    if stat.S_ISDIR(info.st_mode):
        entry.external_attr |= 0x10  # MS-DOS directory flag, for readers that look at it
        entry.compress_type = zipfile.ZIP_STORED
    elif stat.S_ISLNK(info.st_mode):
        entry.compress_type = zipfile.ZIP_STORED
    else:
        entry.compress_type = zipfile.ZIP_DEFLATED
        entry._compresslevel = DEFLATE_LEVEL  # zipfile's own field for the level (3.7+)
        entry.file_size = info.st_size  # lets zipfile choose Zip64 for very large files
    return entry


def write_archive(bundle, target):
    with zipfile.ZipFile(target, "w", allowZip64=True) as archive:
        for name, path, info in bundle_entries(bundle):
            entry = zip_info(name, info)
            if stat.S_ISDIR(info.st_mode):
                archive.writestr(entry, b"")
            elif stat.S_ISLNK(info.st_mode):
                archive.writestr(entry, os.fsencode(os.readlink(path)))
            else:
                with open(path, "rb") as source, archive.open(entry, "w") as sink:
                    shutil.copyfileobj(source, sink, COPY_CHUNK)


def validate(path):
    spec = importlib.util.spec_from_file_location("validate_archive", VALIDATOR)
    validator = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(validator)
    try:
        validator.check_archive(str(path))
    except validator.Rejected as reason:
        raise ReleaseError(f"the archive would be rejected: {reason}") from None


def digest(path):
    hasher = hashlib.sha256()
    with open(path, "rb") as stream:
        while chunk := stream.read(COPY_CHUNK):
            hasher.update(chunk)
    return hasher.hexdigest()


def archive_version(path):
    """The CFBundleShortVersionString of the bundle inside a release archive."""
    try:
        with zipfile.ZipFile(path) as archive:
            data = archive.read(f"{TOP}/Contents/Info.plist")
        info = plistlib.loads(data)
    except (OSError, KeyError, zipfile.BadZipFile, plistlib.InvalidFileException,
            ValueError) as error:
        raise ReleaseError(f"cannot read the version of {path}: {error}") from None
    version = info.get("CFBundleShortVersionString") if isinstance(info, dict) else None
    if not isinstance(version, str) or not VERSION_PATTERN.fullmatch(version):
        raise ReleaseError(f"{path} holds no usable CFBundleShortVersionString")
    return version


def write_delta(old, new, target):
    """target: new as one zstd frame with old as its reference, checked by decoding it."""
    window = f"--long={DELTA_WINDOW_LOG}"
    try:
        subprocess.run([ZSTD, "-q", "-f", "-19", window, f"--patch-from={old}", str(new),
                        "-o", str(target)], check=True, capture_output=True)
        hasher = hashlib.sha256()
        with subprocess.Popen([ZSTD, "-q", "-d", "-c", window, f"--patch-from={old}",
                               str(target)], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL) as decoder:
            while chunk := decoder.stdout.read(COPY_CHUNK):
                hasher.update(chunk)
        decoded = decoder.returncode == 0
    except FileNotFoundError:
        raise ReleaseError(f"deltas need the {ZSTD} program") from None
    except subprocess.CalledProcessError as error:
        raise ReleaseError(f"{ZSTD} failed on the delta from {old}: "
                           f"{error.stderr.decode(errors='replace').strip()}") from None
    if not decoded or hasher.hexdigest() != digest(new):
        raise ReleaseError(f"the delta from {old} does not give back the archive")


def load_key(path):
    try:
        key = serialization.load_pem_private_key(Path(path).read_bytes(), password=None)
    except (OSError, ValueError, TypeError) as error:
        raise ReleaseError(f"cannot read the signing key {path}: {error}") from None
    if not isinstance(key, Ed25519PrivateKey):
        raise ReleaseError(f"{path} is not an Ed25519 private key")
    return key


def check_origin(origin):
    parts = urllib.parse.urlsplit(origin)
    if parts.scheme not in ("https", "http") or not parts.hostname or parts.path not in ("", "/") \
            or parts.query or parts.fragment or parts.username or parts.password:
        raise ReleaseError(f"--origin must look like https://host[:port], not {origin!r}")
    return origin.rstrip("/")


def phase(days, since):
    """The "phased" member for days and since (an ISO 8601 text with an offset, or None: now)."""
    if days not in PHASED_DAYS:
        raise ReleaseError(f"--phased-days must be 1 to 30, not {days}")
    if since is None:
        moment = datetime.datetime.now(datetime.timezone.utc)
    else:
        try:
            moment = datetime.datetime.fromisoformat(since)
        except ValueError:
            moment = None
        if moment is None or moment.utcoffset() is None:
            raise ReleaseError(f"--phased-since must be a time with an offset or Z, such as "
                               f"2026-05-04T09:00:00Z, not {since!r}")
    moment = moment.astimezone(datetime.timezone.utc).replace(microsecond=0)
    # isoformat writes the year with four digits; UTC's offset becomes "Z".
    return {"since": moment.isoformat().replace("+00:00", "Z"), "days": days}


def manifest(document, key):
    signature = key.sign(document)
    text = json.dumps({"payload": base64.b64encode(document).decode("ascii"),
                       "signature": base64.b64encode(signature).decode("ascii")},
                      separators=(",", ":")).encode("ascii")
    if len(text) > MAX_MANIFEST_BYTES:
        raise ReleaseError(f"the manifest would be {len(text)} bytes, more than "
                           f"{MAX_MANIFEST_BYTES}")
    return text


def make_release(bundle, out, origin=DEFAULT_ORIGIN, key_path=DEFAULT_KEY, version=None,
                 minimum_macos=13, delta_from=(), phased_days=None, phased_since=None):
    """Writes the archive, a delta from each archive of delta_from, and the manifest into out;
    returns their paths."""
    if phased_since is not None and phased_days is None:
        raise ReleaseError("--phased-since needs --phased-days")
    phased = phase(phased_days, phased_since) if phased_days is not None else None
    bundle = Path(bundle)
    if not bundle.is_dir() or bundle.is_symlink():
        raise ReleaseError(f"{bundle} is not a bundle folder")
    version = version if version is not None else bundle_version(bundle)
    if not VERSION_PATTERN.fullmatch(version):
        raise ReleaseError(f"version {version!r} is not usable in a file name")
    origin = check_origin(origin)
    key = load_key(key_path)
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    archive_path = out / f"Tallowbay-{version}.zip"
    manifest_path = out / MANIFEST_NAME
    olds = []
    for old in delta_from:
        old = Path(old)
        old_version = archive_version(old)
        if old_version == version:
            raise ReleaseError(f"{old} is of version {version} itself")
        if any(old_version == seen for _, seen in olds):
            raise ReleaseError(f"two archives of version {old_version} given")
        olds.append((old, old_version))

    # Build both files next to their final names and move them in only when complete, so
    # a console serving out never hands out a partial archive or a stale signature.
    with tempfile.TemporaryDirectory(prefix=".release-", dir=out) as scratch:
        scratch_archive = Path(scratch) / archive_path.name
        write_archive(bundle, scratch_archive)
        validate(scratch_archive)
        release = {
            "version": version,
            "url": f"{origin}/updates/mac/{archive_path.name}",
            "sha256": digest(scratch_archive),
            "size": scratch_archive.stat().st_size,
            "minimum_macos": minimum_macos,
        }
        deltas = []  # (scratch path, final path)
        for old, old_version in olds:
            name = f"Tallowbay-{version}-from-{old_version}.zst"
            scratch_delta = Path(scratch) / name
            write_delta(old, scratch_archive, scratch_delta)
            release.setdefault("deltas", []).append({
                "from": old_version,
                "from_sha256": digest(old),
                "sha256": digest(scratch_delta),
                "size": scratch_delta.stat().st_size,
            })
            deltas.append((scratch_delta, out / name))
        if phased is not None:
            release["phased"] = phased
        document = json.dumps(release, separators=(",", ":")).encode("utf-8")
        scratch_manifest = Path(scratch) / MANIFEST_NAME
        scratch_manifest.write_bytes(manifest(document, key))
        moves = [(scratch_archive, archive_path), *deltas, (scratch_manifest, manifest_path)]
        for path, _ in moves:
            path.chmod(0o644)
        # The manifest last: whoever reads it finds every file it names.
        for path, final in moves:
            os.replace(path, final)
    return (archive_path, *(final for _, final in deltas), manifest_path)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Make a signed release of a built bundle.")
    parser.add_argument("--bundle", required=True, help="the built Tallowbay.app folder")
    parser.add_argument("--out", required=True, help="folder for the archive and latest.json")
    parser.add_argument("--origin", default=DEFAULT_ORIGIN,
                        help=f"web console origin for the archive URL (default {DEFAULT_ORIGIN})")
    parser.add_argument("--key", default=str(DEFAULT_KEY),
                        help="Ed25519 private key, PKCS#8 PEM (default: the development key)")
    parser.add_argument("--version",
                        help="version to publish (default: the bundle's CFBundleShortVersionString)")
    parser.add_argument("--minimum-macos", type=int, default=13,
                        help="minimum macOS major version (default 13)")
    parser.add_argument("--delta-from", action="append", default=[], metavar="OLD.zip",
                        help="an earlier release's archive to write a delta from (repeatable)")
    parser.add_argument("--phased-days", type=int,
                        help="phase the release in over this many days (1 to 30)")
    parser.add_argument("--phased-since",
                        help="start of the phase, ISO 8601 with an offset or Z (default now)")
    options = parser.parse_args(argv)
    try:
        paths = make_release(options.bundle, options.out, options.origin, options.key,
                             options.version, options.minimum_macos, options.delta_from,
                             options.phased_days, options.phased_since)
    except ReleaseError as error:
        print(f"make_release: {error}", file=sys.stderr)
        return 1
    for path in paths:
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
