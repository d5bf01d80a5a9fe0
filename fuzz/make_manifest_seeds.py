#!/usr/bin/python3
"""Writes the signed seed manifests of fuzz/corpus/manifest/ and the release documents of
fuzz/corpus/release/.

The manifests are signed with the development key (devkit/keys/update-dev-private.pem), the key
a non-Release build trusts, and name the development origin, so the manifest fuzz target gets
past the signature check with them. Ed25519 signatures are deterministic: a rerun writes the
same bytes. Usage: fuzz/make_manifest_seeds.py
"""

import hashlib
import json
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "devkit" / "release"))
import make_release  # noqa: E402

ORIGIN = make_release.DEFAULT_ORIGIN
DIGEST = hashlib.sha256(b"Tallowbay").hexdigest()


def release(version="2.4.5", **changes):
    document = {"version": version, "url": f"{ORIGIN}/updates/mac/Tallowbay-{version}.zip",
                "sha256": DIGEST, "size": 5242880, "minimum_macos": 13}
    document.update(changes)
    return {k: v for k, v in document.items() if v is not None}


def compact(value):
    return json.dumps(value, separators=(",", ":")).encode("ascii")


def main():
    key = make_release.load_key(make_release.DEFAULT_KEY)
    # name -> signed release document (bytes); each passes the signature check.
    signed = {
        "valid": compact(release()),
        "valid_extra_members": compact(release(notes=["x", 1], build=7)),
        "valid_float_size": compact(release()).replace(b'"size":5242880', b'"size":5.24288e6'),
        "largest_size": compact(release(size=179999999)),
        "size_too_large": compact(release(size=180000000)),
        "size_zero": compact(release(size=0)),
        "macos_floor": compact(release(minimum_macos=12)),
        "bad_version": compact(release(version="2.4")),
        "signed_version_with_sign": compact(release(version="+2.4.5")),
        "upper_case_digest": compact(release(sha256=DIGEST.upper())),
        "other_origin": compact(release(url="https://example.invalid/updates/mac/Tallowbay-2.4.5.zip")),
        "missing_url": compact(release(url=None)),
        "size_is_text": compact(release(size="5242880")),
        "phased": compact(release(phased={"since": "2026-05-04T09:00:00Z", "days": 7})),
        "phased_too_long": compact(release(phased={"since": "2026-05-04T09:00:00Z", "days": 31})),
        "phased_local_time": compact(release(phased={"since": "2026-05-04T11:00:00+02:00",
                                                     "days": 7})),
        "not_an_object": b'["2.4.5"]',
        "not_json": b"version 2.4.5",
    }
    manifests = ROOT / "fuzz" / "corpus" / "manifest"
    releases = ROOT / "fuzz" / "corpus" / "release"
    manifests.mkdir(parents=True, exist_ok=True)
    releases.mkdir(parents=True, exist_ok=True)
    for name, document in signed.items():
        (manifests / f"{name}.json").write_bytes(make_release.manifest(document, key))
        (releases / f"{name}.json").write_bytes(document)
    # One the signature check refuses, and the outer document alone.
    valid = json.loads(make_release.manifest(signed["valid"], key))
    valid["signature"] = valid["signature"][:-4] + "AAA="
    (manifests / "wrong_signature.json").write_bytes(compact(valid))
    (releases / "outer_manifest.json").write_bytes(make_release.manifest(signed["valid"], key))


if __name__ == "__main__":
    main()
