"""The update channel: what devkit/release/make_release.py published into <data>/releases.

  GET|HEAD /updates/mac/latest.json           the signed manifest
  GET|HEAD /updates/mac/Tallowbay-<v>.zip     a release archive
  GET|HEAD /updates/mac/<name>                any other file put into releases/ (a test that
                                              redirects to another path copies a file there)

A file that is not published answers 404. Every file carries an ETag and a Last-Modified
header, and a GET with "Range: bytes=N-" gets the rest of the file from N as 206 with its
Content-Range, unless an If-Range names neither of them (then the whole file, 200). A start
at or past the end answers 416; other forms of Range are ignored (200).
"""

import email.utils
import os
import re

from routing import Answer, Route

NAME = r"[A-Za-z0-9][A-Za-z0-9._+-]*"
CONTENT_TYPES = {".json": "application/json", ".zip": "application/zip"}
OPEN_RANGE = re.compile(r"bytes=(\d+)-")


def validators(stream):
    """(ETag, Last-Modified) of an open file: they change whenever the file is replaced."""
    status = os.fstat(stream.fileno())
    etag = f'"{status.st_ino:x}-{status.st_size:x}-{status.st_mtime_ns:x}"'
    return etag, email.utils.formatdate(status.st_mtime, usegmt=True)


def published(request, match):
    name = match["name"]
    content_type = CONTENT_TYPES.get(name[name.rfind("."):], "application/octet-stream")
    answer = Answer.file(request.console.releases / name, content_type)
    if answer.stream is None:
        return answer
    etag, modified = validators(answer.stream)
    answer.headers += [("ETag", etag), ("Last-Modified", modified), ("Accept-Ranges", "bytes")]
    wanted = OPEN_RANGE.fullmatch(request.headers.get("Range", "").strip())
    if_range = request.headers.get("If-Range")
    if request.method != "GET" or wanted is None or (if_range is not None
                                                     and if_range not in (etag, modified)):
        return answer
    start, size = int(wanted[1]), answer.length
    if start >= size:
        answer.close()
        return Answer.text(416, "range not satisfiable\n", [("Content-Range", f"bytes */{size}")])
    answer.stream.seek(start)
    answer.status = 206
    answer.length = size - start
    answer.headers.append(("Content-Range", f"bytes {start}-{size - 1}/{size}"))
    return answer


ROUTES = [
    Route(("GET", "HEAD"), rf"/updates/mac/(?P<name>{NAME})", published),
]
