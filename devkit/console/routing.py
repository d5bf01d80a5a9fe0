"""Requests, answers and the route table of the stand-in console.

A feature of the console is a module with a ROUTES list; console.py joins the lists. A route
names its methods, a regular expression that must match the whole request path, and a
handler(request, match) that returns an Answer. The console does the rest: the request log,
the switchable faults, and sending the answer.
"""

import os
import re
from dataclasses import dataclass, field


@dataclass
class Request:
    method: str
    path: str  # without the query
    query: str
    headers: object  # http.client.HTTPMessage
    body: bytes
    console: object  # the Console: its data folders and settings


@dataclass
class Answer:
    status: int
    content_type: str = "text/plain; charset=utf-8"
    data: bytes = b""
    stream: object = None  # an open binary file sent instead of data; closed after sending
    length: int = 0
    headers: list = field(default_factory=list)  # extra (name, value) pairs

    @classmethod
    def text(cls, status, text, headers=()):
        data = text.encode("utf-8")
        return cls(status, data=data, length=len(data), headers=list(headers))

    @classmethod
    def json(cls, status, data, headers=()):
        return cls(status, "application/json", data=data, length=len(data), headers=list(headers))

    @classmethod
    def file(cls, path, content_type):
        """The file's bytes as they are when opened; 404 when it cannot be opened.

        Publishing replaces files by renaming, so an answer that has opened one keeps
        sending the same bytes even while a new release is put in place.
        """
        try:
            stream = open(path, "rb")
        except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
            return cls.text(404, f"{os.path.basename(path)} is not published\n")
        return cls(200, content_type, stream=stream, length=os.fstat(stream.fileno()).st_size)

    def chunks(self, size):
        if self.stream is None:
            for start in range(0, len(self.data), size):
                yield self.data[start:start + size]
            return
        while chunk := self.stream.read(size):
            yield chunk

    def close(self):
        if self.stream is not None:
            self.stream.close()


@dataclass
class Route:
    methods: tuple
    pattern: str
    handler: object

    def __post_init__(self):
        self.compiled = re.compile(self.pattern)


def dispatch(routes, request):
    """The answer of the route for request, 405 when only the method differs, else 404."""
    allowed = []
    for route in routes:
        match = route.compiled.fullmatch(request.path)
        if match is None:
            continue
        if request.method in route.methods:
            return route.handler(request, match)
        allowed.extend(route.methods)
    if allowed:
        return Answer.text(405, f"{request.method} is not allowed here\n",
                           [("Allow", ", ".join(sorted(set(allowed))))])
    return Answer.text(404, f"nothing at {request.path}\n")
