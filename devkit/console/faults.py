"""Switchable faults: <data>/faults.json maps an exact request path to one rule.

  {"/updates/mac/latest.json": {"status": 503},
   "/updates/mac/Tallowbay-2.4.5.zip": {"drop_after": 1000}}

The file is read again for every request, so a test can change it while the console runs
(write it under another name and rename it into place). A rule may combine keys; they apply
in this order:

  delay_seconds S            wait S seconds before answering
  route_as PATH              the request is answered by the route of PATH (an alias: a
                             redirect's target that a route answers as the original)
  redirect LOCATION, status  answer with that status (default 302, any 3xx) and Location
  status N                   answer with status N (200-599) and a short text body
  body TEXT                  the answer's body is TEXT (UTF-8); status and headers stay
  json_members OBJECT        these members are put into the JSON object the route answered
                             (the route still runs: a pairing still issues its tokens)
  corrupt true               flip the bits of the byte in the middle of the body
  missing_bytes N            leave out the last N bytes of the body
  extra_bytes N              append N zero bytes to the body
  slow_bytes_per_second N    send the body at about N bytes a second
  stall_after N              send the headers (full Content-Length) and N body bytes, then
                             send nothing more until the client goes away (at most 10 min)
  drop_after N               send the headers (full Content-Length) and N body bytes, then
                             close the connection without a TLS close_notify
  drop_after_share F         like drop_after, after the share F (0 < F <= 1) of the body
  endless true               send the headers without a Content-Length, the body, then zero
                             bytes without end, as fast as the client takes them, until the
                             client goes away (at most 10 min); the connection closes after it
  no_length true             send the headers without a Content-Length and the body; the end
                             of the connection ends the body
  ignore_range true          the route never sees a Range header: it answers the whole file
  content_range TEXT         the answer's Content-Range header is TEXT instead
  etag TEXT                  the answer's ETag header is TEXT instead (sent as Latin-1, one
                             byte per character), and an If-Range of TEXT names the file
  no_validators true         the answer carries neither an ETag nor a Last-Modified header
                             (a Range still gets the rest of the file)

Content-Length always counts what the answer carries after corrupt/missing/extra; stall_after
and drop_after are cut short of it on purpose, and endless and no_length send none. A rule that cannot be used answers 500 with
the reason, so a mistyped rule shows at once instead of being ignored.
"""

import json
import numbers

from routing import Answer

STALL_LIMIT_SECONDS = 600

_COUNTS = ("extra_bytes", "missing_bytes", "stall_after", "drop_after")


class FaultError(Exception):
    """faults.json or one of its rules cannot be used; the message says why."""


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _is_header_text(value):
    """Whether value can be sent as one header value: Latin-1, no CR or LF."""
    return (isinstance(value, str) and all(ord(c) <= 0xFF for c in value)
            and "\r" not in value and "\n" not in value)


def check_rule(rule):
    """Raises FaultError when rule is not a usable rule."""
    if not isinstance(rule, dict):
        raise FaultError("a rule must be a JSON object")
    known = {"status", "redirect", "corrupt", "slow_bytes_per_second", "delay_seconds", "body",
             "json_members", "endless", "drop_after_share", "ignore_range", "content_range",
             "etag", "route_as", "no_length", "no_validators", *_COUNTS}
    unknown = sorted(set(rule) - known)
    if unknown:
        raise FaultError(f"unknown keys {unknown}")
    if "status" in rule:
        status = rule["status"]
        lowest, highest = (300, 399) if "redirect" in rule else (200, 599)
        if not _is_int(status) or not lowest <= status <= highest:
            raise FaultError(f"status must be an integer {lowest}-{highest}")
    if "redirect" in rule and not isinstance(rule["redirect"], str):
        raise FaultError("redirect must be a string")
    if "body" in rule and not isinstance(rule["body"], str):
        raise FaultError("body must be a string")
    if "json_members" in rule and not isinstance(rule["json_members"], dict):
        raise FaultError("json_members must be a JSON object")
    if "body" in rule and "json_members" in rule:
        raise FaultError("body and json_members exclude each other")
    for key in _COUNTS:
        if key in rule and not (_is_int(rule[key]) and rule[key] >= 0):
            raise FaultError(f"{key} must be an integer >= 0")
    cuts = [key for key in ("stall_after", "drop_after", "drop_after_share") if key in rule]
    if len(cuts) > 1:
        raise FaultError(f"{' and '.join(cuts)} exclude each other")
    if "drop_after_share" in rule and not (_is_number(rule["drop_after_share"])
                                           and 0 < rule["drop_after_share"] <= 1):
        raise FaultError("drop_after_share must be a number > 0 and <= 1")
    if "ignore_range" in rule and not isinstance(rule["ignore_range"], bool):
        raise FaultError("ignore_range must be true or false")
    if "content_range" in rule and not isinstance(rule["content_range"], str):
        raise FaultError("content_range must be a string")
    if "etag" in rule and not _is_header_text(rule["etag"]):
        raise FaultError("etag must be a string of Latin-1 characters without line breaks")
    if "no_validators" in rule and not isinstance(rule["no_validators"], bool):
        raise FaultError("no_validators must be true or false")
    if rule.get("no_validators") and "etag" in rule:
        raise FaultError("no_validators excludes etag")
    if "endless" in rule and not isinstance(rule["endless"], bool):
        raise FaultError("endless must be true or false")
    if "no_length" in rule and not isinstance(rule["no_length"], bool):
        raise FaultError("no_length must be true or false")
    if rule.get("no_length") and rule.get("endless"):
        raise FaultError("no_length and endless exclude each other")
    if "route_as" in rule and not (isinstance(rule["route_as"], str)
                                   and rule["route_as"].startswith("/")):
        raise FaultError("route_as must be a path beginning with /")
    if rule.get("endless") and cuts:
        raise FaultError("endless excludes stall_after, drop_after and drop_after_share")
    if "corrupt" in rule and not isinstance(rule["corrupt"], bool):
        raise FaultError("corrupt must be true or false")
    if "slow_bytes_per_second" in rule and not (_is_number(rule["slow_bytes_per_second"])
                                               and rule["slow_bytes_per_second"] > 0):
        raise FaultError("slow_bytes_per_second must be a number > 0")
    if "delay_seconds" in rule and not (_is_number(rule["delay_seconds"])
                                        and rule["delay_seconds"] >= 0):
        raise FaultError("delay_seconds must be a number >= 0")


def rule_for(faults_file, path):
    """The rule for path from faults_file ({} when there is none); FaultError when unusable."""
    try:
        text = faults_file.read_bytes()
    except FileNotFoundError:
        return {}
    except OSError as error:
        raise FaultError(f"cannot read {faults_file.name}: {error.strerror}") from None
    try:
        faults = json.loads(text)
    except ValueError as error:
        raise FaultError(f"{faults_file.name} is not JSON: {error}") from None
    if not isinstance(faults, dict):
        raise FaultError(f"{faults_file.name} must hold a JSON object")
    rule = faults.get(path, {})
    try:
        check_rule(rule)
    except FaultError as error:
        raise FaultError(f"the rule for {path} in {faults_file.name}: {error}") from None
    return rule


def rewritten(answer, rule):
    """answer with the body of a "body" or "json_members" rule; FaultError when json_members
    meets an answer that is not a JSON object."""
    if "body" in rule:
        data = rule["body"].encode("utf-8")
    elif "json_members" in rule:
        try:
            value = None if answer.stream is not None else json.loads(answer.data)
        except ValueError:
            value = None
        if not isinstance(value, dict):
            raise FaultError("json_members needs an answer that is a JSON object")
        value.update(rule["json_members"])
        data = json.dumps(value, separators=(",", ":")).encode("utf-8")
    else:
        return answer
    answer.close()
    return Answer(answer.status, answer.content_type, data=data, length=len(data),
                  headers=answer.headers)


def cut_point(rule, length):
    """Body bytes sent before a stall or a drop; None when the rule sends the whole body."""
    if "drop_after_share" in rule:
        return int(length * rule["drop_after_share"])
    return rule.get("stall_after", rule.get("drop_after"))


def shaped_body(answer, rule, chunk_size):
    """(length, chunks) of the answer's body after corrupt, missing_bytes and extra_bytes."""
    keep = max(0, answer.length - rule.get("missing_bytes", 0))
    extra = rule.get("extra_bytes", 0)
    flip = answer.length // 2 if rule.get("corrupt") and answer.length else None

    def chunks():
        offset = 0
        for chunk in answer.chunks(chunk_size):
            if offset >= keep:
                break
            chunk = chunk[:keep - offset]
            if flip is not None and offset <= flip < offset + len(chunk):
                changed = bytearray(chunk)
                changed[flip - offset] ^= 0xFF
                chunk = bytes(changed)
            offset += len(chunk)
            yield chunk
        remaining = extra
        while remaining:
            count = min(chunk_size, remaining)
            yield bytes(count)
            remaining -= count

    return keep + extra, chunks()
