"""The update channel: what devkit/release/make_release.py published into <data>/releases.

  GET|HEAD /updates/mac/latest.json           the signed manifest
  GET|HEAD /updates/mac/Tallowbay-<v>.zip     a release archive
  GET|HEAD /updates/mac/<name>                any other file put into releases/ (a test that
                                              redirects to another path copies a file there)

A file that is not published answers 404.
"""

from routing import Answer, Route

NAME = r"[A-Za-z0-9][A-Za-z0-9._+-]*"
CONTENT_TYPES = {".json": "application/json", ".zip": "application/zip"}


def published(request, match):
    name = match["name"]
    content_type = CONTENT_TYPES.get(name[name.rfind("."):], "application/octet-stream")
    return Answer.file(request.console.releases / name, content_type)


ROUTES = [
    Route(("GET", "HEAD"), rf"/updates/mac/(?P<name>{NAME})", published),
]
