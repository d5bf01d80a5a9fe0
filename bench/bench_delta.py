#!/usr/bin/python3
"""Figures of an update through a delta, on a bundle the size of the real one.

Builds two bundles of about 180 MB of archive: the build's 2.4.5 and 2.4.6 bundles, each with
the same large runtime (real Python and shared-library files of this machine, about 180 MB
once deflated), the second with its executables (another build) and scripts changed. Publishes
the first with the release tool, then the second with a delta from the first, and prints:

  - the archive's and the delta's size, with the executables stripped as a release build
    ships them, and as the ci build leaves them (with debug information);
  - the time to rebuild the archive in the fetch helper (a real rebuild request on its
    standard input, SHA-256 included), beside `zstd -d --long=28 --patch-from` on the same
    files (medians of 5, warm page cache);
  - the helper's peak anonymous memory (RssAnon, read from /proc every millisecond) and its
    peak resident set (VmHWM, which counts the mapped archives too).

Prints figures; never fails on them.

Usage: bench_delta.py [BUILD_DIR] [--keep DIR]     (BUILD_DIR defaults to build/ci)
"""

import hashlib
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TOOL = ROOT / "devkit" / "release" / "make_release.py"
TARGET_ARCHIVE = 174 * 1000 * 1000  # the archive stays below the largest release, 179999999 bytes
SOURCES = [Path("/usr/lib/python3.11"), Path("/usr/lib/python3/dist-packages"),
           Path("/usr/lib/x86_64-linux-gnu")]
RUNS = 5
# The archive check refuses more than 512 MiB unpacked: stay well below it, with room for
# executables that keep their debug information.
RAW_BOUND = 400 * 1024 * 1024
FILLER_CHUNK = 4 * 1024 * 1024


def runtime_files():
    """(path, deflated size) of regular files of SOURCES, in a fixed order, until the deflated
    sizes reach the target or the unpacked sizes the archive check's bound nears; the rest of
    the target is left to incompressible filler."""
    chosen, total, raw = [], 0, 0
    for source in SOURCES:
        for folder, folders, files in os.walk(source):
            folders.sort()
            for name in sorted(files):
                path = Path(folder) / name
                if path.is_symlink() or not path.is_file():
                    continue
                try:
                    data = path.read_bytes()
                except OSError:
                    continue
                if raw + len(data) > RAW_BOUND:
                    return chosen, total
                total += len(zlib.compress(data, 6)) + 100  # headers of two kinds
                raw += len(data)
                chosen.append(path)
                if total >= TARGET_ARCHIVE:
                    return chosen, total
    return chosen, total


def place_runtime(files, filler, runtime, linked_from=None):
    """The runtime's files, and filler bytes of incompressible data (as compressed assets
    are) in files of 4 MiB; hard links to linked_from's copies when given."""
    generator = random.Random(7)
    targets = [(index, path) for index, path in enumerate(files)]
    for index, path in targets:
        target = runtime / f"{index // 500:03d}" / f"{index:05d}-{path.name}"
        target.parent.mkdir(parents=True, exist_ok=True)
        if linked_from is None:
            shutil.copyfile(path, target)
        else:
            os.link(linked_from / target.relative_to(runtime), target)
    for index in range((filler + FILLER_CHUNK - 1) // FILLER_CHUNK):
        target = runtime / "assets" / f"asset-{index:03d}.bin"
        target.parent.mkdir(parents=True, exist_ok=True)
        if linked_from is None:
            target.write_bytes(generator.randbytes(FILLER_CHUNK))
        else:
            os.link(linked_from / target.relative_to(runtime), target)


def bundle(source, folder, strip, runtime_files_list, filler, linked_from=None,
           changed_scripts=False):
    app = folder / "Tallowbay.app"
    shutil.copytree(source, app, symlinks=True)
    for executable in (app / "Contents/MacOS/Tallowbay", app / "Contents/Helpers/tallowbay-fetch",
                       app / "Contents/Helpers/tallowbay-unpack"):
        if strip:
            subprocess.run(["strip", str(executable)], check=True)
    if changed_scripts:
        for script in ("agent.py", "mac_voice_worker.py"):
            with open(app / "Contents/Resources" / script, "a") as stream:
                stream.write("# patch release\n")
    runtime = app / "Contents/Resources/runtime/x86_64/python/lib"
    place_runtime(runtime_files_list, filler, runtime,
                  None if linked_from is None else linked_from / "Tallowbay.app" /
                  "Contents/Resources/runtime/x86_64/python/lib")
    return app


def release(app, out, *extra):
    subprocess.run([sys.executable, "-B", str(TOOL), "--bundle", str(app), "--out", str(out),
                    *extra], check=True, stdout=subprocess.DEVNULL)


def digest(path):
    hasher = hashlib.sha256()
    with open(path, "rb") as stream:
        while chunk := stream.read(1 << 20):
            hasher.update(chunk)
    return hasher.hexdigest()


def watched(command, stdin_bytes=None, env=None):
    """Runs command; returns (seconds, peak RssAnon kB, peak VmHWM kB, exit status)."""
    peaks = {"RssAnon": 0, "VmHWM": 0}
    started = time.perf_counter()
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=env)

    def sample():
        status = f"/proc/{process.pid}/status"
        while process.poll() is None:
            try:
                for line in open(status):
                    key = line.split(":")[0]
                    if key in peaks:
                        peaks[key] = max(peaks[key], int(line.split()[1]))
            except (OSError, ValueError, IndexError):
                pass
            time.sleep(0.001)

    sampler = threading.Thread(target=sample)
    sampler.start()
    output, _ = process.communicate(stdin_bytes)
    elapsed = time.perf_counter() - started
    sampler.join()
    return elapsed, peaks["RssAnon"], peaks["VmHWM"], process.returncode, output


def main(argv):
    build = Path(argv[0]) if argv and not argv[0].startswith("--") else ROOT / "build" / "ci"
    keep = Path(argv[argv.index("--keep") + 1]) if "--keep" in argv else None
    work = Path(keep or tempfile.mkdtemp(prefix="tallowbay-bench-delta-", dir="/var/tmp"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        files, deflated = runtime_files()
        filler = max(0, TARGET_ARCHIVE - deflated)
        print(f"runtime: {len(files)} files of this machine ({deflated / 1e6:.0f} MB deflated) "
              f"and {filler / 1e6:.0f} MB of incompressible assets")
        figures = {}
        for label, strip in (("stripped executables", True), ("ci executables", False)):
            folder = work / ("stripped" if strip else "ci")
            old = bundle(build / "bundle-next/Tallowbay.app", folder / "old", strip, files, filler)
            new = bundle(build / "bundle-third/Tallowbay.app", folder / "new", strip, files,
                         filler, linked_from=folder / "old", changed_scripts=True)
            release(old, folder / "old-release")
            old_zip = folder / "old-release" / "Tallowbay-2.4.5.zip"
            started = time.perf_counter()
            release(new, folder / "new-release", "--delta-from", str(old_zip))
            made = time.perf_counter() - started
            new_zip = folder / "new-release" / "Tallowbay-2.4.6.zip"
            delta = folder / "new-release" / "Tallowbay-2.4.6-from-2.4.5.zst"
            figures[label] = (old_zip, new_zip, delta)
            print(f"{label}: archive {new_zip.stat().st_size / 1e6:.1f} MB, delta "
                  f"{delta.stat().st_size / 1e6:.3f} MB = "
                  f"{100 * delta.stat().st_size / new_zip.stat().st_size:.2f} % of the archive"
                  f"   target <= 2 %  ({'met' if delta.stat().st_size <= 0.02 * new_zip.stat().st_size else 'MISSED'})"
                  f"; release tool {made:.0f} s")
            shutil.rmtree(old)
            shutil.rmtree(new)

        old_zip, new_zip, delta = figures["stripped executables"]
        size, sha = new_zip.stat().st_size, digest(new_zip)
        helper = build / "bundle/Tallowbay.app/Contents/Helpers/tallowbay-fetch"
        out = work / "rebuilt.zip"
        home = work / "home"
        home.mkdir(exist_ok=True)
        env = dict(os.environ, HOME=str(home))
        request = json.dumps({
            "operation": "rebuild", "origin": "https://localhost:8443", "extra_ca": "",
            "request_timeout_ms": 30000, "resource_timeout_ms": 300000, "save_to": str(out),
            "sha256": sha, "limit": size, "base": str(old_zip), "delta": str(delta)},
            separators=(",", ":")).encode() + b"\n"
        helper_times, cli_times, anon, hwm = [], [], [], []
        for _ in range(RUNS + 1):  # the first run of each warms the cache and is dropped
            out.write_bytes(b"")
            seconds, rss_anon, vm_hwm, status, output = watched([str(helper)], request, env)
            if status != 0 or b'"result"' not in output or digest(out) != sha:
                print(f"the helper's rebuild failed: {output.decode(errors='replace')}")
                return 1
            helper_times.append(seconds)
            anon.append(rss_anon)
            hwm.append(vm_hwm)
            seconds, _, _, status, _ = watched(
                ["zstd", "-q", "-f", "-d", "--long=28", f"--patch-from={old_zip}", str(delta),
                 "-o", str(work / "cli.zip")])
            if status != 0:
                print("zstd failed")
                return 1
            cli_times.append(seconds)
        helper_median = statistics.median(helper_times[1:])
        cli_median = statistics.median(cli_times[1:])
        print(f"rebuild of the {size / 1e6:.0f} MB archive (medians of {RUNS}): fetch helper "
              f"{helper_median:.3f} s (with SHA-256), zstd -d --patch-from {cli_median:.3f} s, "
              f"ratio {helper_median / cli_median:.2f}   targets <= 1.5 s "
              f"({'met' if helper_median <= 1.5 else 'MISSED'}), <= 1.2 x "
              f"({'met' if helper_median <= 1.2 * cli_median else 'MISSED'})")
        print(f"fetch helper's peak anonymous memory {max(anon[1:]) / 1024:.1f} MiB   target "
              f"<= 32 MiB ({'met' if max(anon[1:]) <= 32 * 1024 else 'MISSED'}); peak resident "
              f"set with the mapped archives {max(hwm[1:]) / 1024:.0f} MiB")
        return 0
    finally:
        if keep is None:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
