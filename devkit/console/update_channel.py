"""The update channel: what devkit/release/make_release.py published into <data>/releases.

  GET|HEAD /updates/mac/latest.json           the signed manifest
  GET|HEAD /updates/mac/Tallowbay-<v>.zip     a release archive

A file that is not published answers 404.
"""

from routing import Answer, Route

NAME = r"[A-Za-z0-9][A-Za-z0-9._+-]*\.zip"


def manifest(request, match):
    return Answer.file(request.console.releases / "latest.json", "application/json")


def archive(request, match):
    return Answer.file(request.console.releases / match["name"], "application/zip")


ROUTES = [
    Route(("GET", "HEAD"), r"/updates/mac/latest\.json", manifest),
    Route(("GET", "HEAD"), rf"/updates/mac/(?P<name>{NAME})", archive),
]
