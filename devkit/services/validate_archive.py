"""Checks a downloaded release archive before it is unpacked.

Usage: validate_archive.py <archive.zip>

Exit status 0 accepts the archive. Any other status rejects it, with the reason on
standard error (1: the archive is unacceptable, 2: wrong usage). Accepted is a zip whose
every entry lies inside one top-level folder "Tallowbay.app"; whose names are relative,
use only "/", and hold no "..", "." or empty component; whose symbolic links are relative
and resolve inside the bundle; which holds at most 20000 entries and 512 MiB of
uncompressed data (counted while actually decompressing, with every CRC checked); and
which contains Tallowbay.app/Contents/Info.plist and Tallowbay.app/Contents/MacOS/Tallowbay
as regular files.
"""

import re
import stat
import sys
import zipfile

BUNDLE = "Tallowbay.app"
REQUIRED_FILES = ("Tallowbay.app/Contents/Info.plist", "Tallowbay.app/Contents/MacOS/Tallowbay")
MAX_TOTAL_BYTES = 512 * 1024 * 1024
MAX_ENTRIES = 20000
MAX_LINK_TARGET_BYTES = 4096
MAX_LINK_HOPS = 40
# Below the allocator's mmap threshold: larger reads make every chunk a fresh mapping that is
# faulted in and handed back, which costs more than decompressing it.
CHUNK_BYTES = 64 * 1024

_DRIVE = re.compile(r"^[A-Za-z]:")


class Rejected(Exception):
    """The archive is not acceptable; the message says why."""


def entry_kind(info):
    """"file", "dir", "link" or "special", from the Unix mode in the external attributes."""
    mode = info.external_attr >> 16
    if mode:
        kind = stat.S_IFMT(mode)
        if kind == stat.S_IFLNK:
            return "link"
        if kind == stat.S_IFDIR:
            return "dir"
        if kind not in (0, stat.S_IFREG):
            return "special"
    return "dir" if info.filename.endswith("/") else "file"


def name_components(raw):
    """The path components of an entry name, or Rejected when the name is unsafe."""
    if not raw:
        raise Rejected("an entry has an empty name")
    if any(ord(character) < 32 or ord(character) == 127 for character in raw):
        raise Rejected(f"entry name {raw!r} holds a control character")
    if "\\" in raw:
        raise Rejected(f"entry name {raw!r} holds a backslash")
    if raw.startswith("/") or _DRIVE.match(raw):
        raise Rejected(f"entry name {raw!r} is an absolute path")
    components = (raw[:-1] if raw.endswith("/") else raw).split("/")
    for component in components:
        if component == "..":
            raise Rejected(f"entry name {raw!r} holds a '..' component")
        if component in ("", "."):
            raise Rejected(f"entry name {raw!r} holds an empty or '.' component")
    if components[0] != BUNDLE:
        raise Rejected(f"entry {raw!r} lies outside the single top-level folder {BUNDLE}/")
    return components


def resolve(components, links):
    """Resolves a path inside the archive, following the archive's own links.

    Returns the resolved components, or None when a '..' climbs above the archive's
    root; raises Rejected when the links form a loop.
    """
    pending = list(components)
    resolved = []
    hops = 0
    while pending:
        component = pending.pop(0)
        if component in ("", "."):
            continue
        if component == "..":
            if not resolved:
                return None
            resolved.pop()
            continue
        resolved.append(component)
        target = links.get("/".join(resolved))
        if target is not None:
            hops += 1
            if hops > MAX_LINK_HOPS:
                raise Rejected("symbolic links form a loop")
            resolved.pop()
            pending[:0] = target.split("/")
    return resolved


def read_entry(archive, info, budget):
    """Decompresses one entry (CRC checked by zipfile); returns (bytes kept, size read).

    Only link targets are kept; everything else is counted and dropped. The read stops
    as soon as budget is exceeded.
    """
    kept = bytearray()
    size = 0
    keep = entry_kind(info) == "link"
    with archive.open(info) as stream:
        while True:
            chunk = stream.read(CHUNK_BYTES)
            if not chunk:
                break
            size += len(chunk)
            if size > budget:
                raise Rejected(f"the archive expands to more than {MAX_TOTAL_BYTES} bytes")
            if keep:
                if size > MAX_LINK_TARGET_BYTES:
                    raise Rejected(f"symbolic link {info.orig_filename!r} has an overlong target")
                kept += chunk
    return bytes(kept), size


def check_archive(path):
    """Returns None when the archive at path is acceptable; raises Rejected otherwise."""
    try:
        archive = zipfile.ZipFile(path)
    except zipfile.BadZipFile:
        raise Rejected("not a zip archive") from None
    except OSError as error:
        raise Rejected(f"cannot read the archive: {error.strerror or error}") from None
    with archive:
        entries = archive.infolist()
        if not entries:
            raise Rejected("the archive is empty")
        if len(entries) > MAX_ENTRIES:
            raise Rejected(f"the archive has {len(entries)} entries, more than {MAX_ENTRIES}")
        declared = sum(info.file_size for info in entries)
        if declared > MAX_TOTAL_BYTES:
            raise Rejected(f"the archive declares {declared} bytes, more than {MAX_TOTAL_BYTES}")

        kinds = {}
        for info in entries:
            components = name_components(info.orig_filename)
            key = "/".join(components)
            if key in kinds:
                raise Rejected(f"entry {key!r} appears more than once")
            kind = entry_kind(info)
            if kind == "special":
                raise Rejected(f"entry {info.orig_filename!r} is not a file, folder or link")
            if info.flag_bits & 0x1:
                raise Rejected(f"entry {info.orig_filename!r} is encrypted")
            if len(components) == 1 and kind != "dir":
                raise Rejected(f"{BUNDLE} must be a folder")
            kinds[key] = kind

        # No entry may be placed below a file or a link: unpacking would write through it.
        for key in kinds:
            parts = key.split("/")
            for depth in range(1, len(parts)):
                parent = "/".join(parts[:depth])
                if kinds.get(parent, "dir") != "dir":
                    raise Rejected(f"entry {key!r} lies below the non-folder {parent!r}")

        links = {}
        budget = MAX_TOTAL_BYTES
        for info in entries:
            try:
                data, size = read_entry(archive, info, budget)
            except (zipfile.BadZipFile, NotImplementedError, RuntimeError, EOFError) as error:
                raise Rejected(f"entry {info.orig_filename!r} is unreadable: {error}") from None
            budget -= size
            if entry_kind(info) == "link":
                try:
                    target = data.decode("utf-8")
                except UnicodeDecodeError:
                    raise Rejected(f"symbolic link {info.orig_filename!r} has an undecodable "
                                   "target") from None
                if not target or "\0" in target or "\\" in target:
                    raise Rejected(f"symbolic link {info.orig_filename!r} has an unusable "
                                   "target")
                if target.startswith("/"):
                    raise Rejected(f"symbolic link {info.orig_filename!r} has an absolute "
                                   "target")
                links["/".join(name_components(info.orig_filename))] = target

        for key, target in links.items():
            parent = key.split("/")[:-1]
            resolved = resolve(parent + target.split("/"), links)
            if not resolved or resolved[0] != BUNDLE:
                raise Rejected(f"symbolic link {key!r} -> {target!r} leaves {BUNDLE}")

        for required in REQUIRED_FILES:
            kind = kinds.get(required)
            if kind is None:
                raise Rejected(f"{required} is missing")
            if kind != "file":
                raise Rejected(f"{required} is not a regular file")


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        print("usage: validate_archive.py <archive.zip>", file=sys.stderr)
        return 2
    try:
        check_archive(argv[0])
    except Rejected as reason:
        print(f"validate_archive: rejected: {reason}", file=sys.stderr)
        return 1
    except Exception as error:  # any other failure to read the archive rejects it too
        print(f"validate_archive: rejected: unreadable archive ({type(error).__name__}: "
              f"{error})", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
