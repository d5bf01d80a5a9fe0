#!/usr/bin/python3
"""Spoiled deltas for the update channel's tests, published as a release would publish them.

Usage:
  delta_fixtures.py CASE PRISTINE RELEASES OLD.zip

PRISTINE holds a release made with a delta from OLD.zip (latest.json, Tallowbay-<v>.zip and
Tallowbay-<v>-from-<old>.zst). Writes into RELEASES that release with its delta spoiled as
CASE says, and a latest.json signed by the development key:

  pristine     the release as it was made
  corrupt      one byte of the delta changed; the manifest still names the right digest
  wrong-base   a delta made against another archive than OLD.zip (the new one itself),
               signed as the release's
  truncated    the delta cut to half its length, signed as it is
  oversized    a delta that decodes to more bytes than the archive has, signed as it is
  missing      no delta published at all; the manifest still names it

Needs Debian's /usr/bin/python3 with python3-cryptography, and the zstd program.
"""

import base64
import hashlib
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def release_tool():
    spec = importlib.util.spec_from_file_location(
        "make_release", ROOT / "devkit" / "release" / "make_release.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def patch(old, new, target):
    # A low level makes the same format, in a fraction of the time.
    subprocess.run(["zstd", "-q", "-f", "-3", "--long=28", f"--patch-from={old}", str(new),
                    "-o", str(target)], check=True)


def main(case, pristine, releases, old):
    tool = release_tool()
    pristine, releases, old = Path(pristine), Path(releases), Path(old)
    manifest = json.loads((pristine / "latest.json").read_bytes())
    document = json.loads(base64.b64decode(manifest["payload"], validate=True))
    version = document["version"]
    entry = document["deltas"][0]
    name = f"Tallowbay-{version}-from-{entry['from']}.zst"
    archive = pristine / f"Tallowbay-{version}.zip"
    shutil.copyfile(archive, releases / archive.name)
    delta = releases / name
    shutil.copyfile(pristine / name, delta)

    with tempfile.TemporaryDirectory() as scratch:
        if case == "corrupt":
            data = bytearray(delta.read_bytes())
            data[len(data) // 2] ^= 0x5A
            delta.write_bytes(bytes(data))
        elif case == "wrong-base":
            # Made against the new archive itself: every byte of it comes from the
            # reference, so against OLD.zip nothing comes out right.
            reference = Path(scratch) / "reference.zip"
            shutil.copyfile(archive, reference)
            patch(reference, archive, delta)
        elif case == "truncated":
            data = delta.read_bytes()
            delta.write_bytes(data[:len(data) // 2])
        elif case == "oversized":
            longer = Path(scratch) / "longer.zip"
            longer.write_bytes(archive.read_bytes() + os.urandom(4096))
            patch(old, longer, delta)
        elif case == "missing":
            delta.unlink()
        elif case != "pristine":
            raise SystemExit(f"unknown case {case}")

    if case in ("wrong-base", "truncated", "oversized"):
        data = delta.read_bytes()
        entry["sha256"] = hashlib.sha256(data).hexdigest()
        entry["size"] = len(data)
    payload = json.dumps(document, separators=(",", ":")).encode("utf-8")
    signed = tool.manifest(payload, tool.load_key(tool.DEFAULT_KEY))
    (releases / "latest.json").write_bytes(signed)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
