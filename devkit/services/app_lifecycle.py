"""What the stand-in services share.

A service is started as ``<interpreter> <script> --config <file>``. It reads its JSON
configuration, reports through a status file ``<session>/<service>.json`` holding "at"
(seconds since 1970) and "busy", watches the empty marker files "drain" (finish the
current task, take no new one, leave with status 0) and "probation" in the session
directory named by TALLOWBAY_SESSION, and logs timestamped lines to standard output.
SIGTERM and SIGINT end it with status 0 as well.

Importing this module has no side effects: no handlers, no files, no network.
Only the standard library is used.
"""

import argparse
import contextlib
import datetime
import json
import logging
import os
import signal
import sys
import tempfile
import threading
import time

SESSION_VARIABLE = "TALLOWBAY_SESSION"
DRAIN_MARKER = "drain"
PROBATION_MARKER = "probation"

DEFAULT_STATUS_INTERVAL = 5.0
DEFAULT_EXIT_CODE = 1
# How often the markers, the signal flag and the status deadline are looked at.
POLL_SECONDS = 0.2

# Environment variable names whose values are treated as secrets.
_SECRET_NAME_PARTS = ("KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL")


class ConfigError(Exception):
    """The configuration file cannot be used; the message says why."""


def parse_args(argv=None, description=None):
    """Parses "--config PATH" (required) and the optional "--test-provider" flag."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--config", required=True, metavar="PATH",
                        help="the service configuration file (JSON object)")
    parser.add_argument("--test-provider", action="store_true",
                        help="check the provider settings, print one JSON object and exit")
    return parser.parse_args(argv)


def load_config(path):
    """Returns the JSON object in path, or raises ConfigError."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as error:
        raise ConfigError(f"cannot read {path}: {error.strerror or error}") from None
    try:
        value = json.loads(data)
    except ValueError:
        raise ConfigError(f"{path} is not valid JSON") from None
    if not isinstance(value, dict):
        raise ConfigError(f"{path} does not hold a JSON object")
    return value


def text_value(config, key):
    """The configuration's value for key when it is a string, else the empty text."""
    value = config.get(key)
    return value if isinstance(value, str) else ""


def steering_number(config, key, default, log=None, positive=False):
    """A non-negative number from the configuration (booleans do not count).

    Missing keys give default; unusable values are logged and give default too.
    """
    if key not in config:
        return default
    value = config[key]
    usable = isinstance(value, (int, float)) and not isinstance(value, bool)
    if usable:
        usable = value > 0 if positive else value >= 0
    if not usable:
        if log is not None:
            log.warning("ignoring %s=%r: not a %s number", key, value,
                        "positive" if positive else "non-negative")
        return default
    return float(value)


def is_secret_name(name):
    upper = name.upper()
    return any(part in upper for part in _SECRET_NAME_PARTS)


def mask(secret):
    """What a log line shows in place of a secret: never any of its characters."""
    if not secret:
        return "<empty>"
    return f"<hidden, {len(secret)} characters>"


class _SecretFilter(logging.Filter):
    """Replaces every registered secret value in a log line by its mask."""

    def __init__(self):
        super().__init__()
        self.secrets = set()

    def filter(self, record):
        if self.secrets:
            message = record.getMessage()
            for secret in sorted(self.secrets, key=len, reverse=True):
                message = message.replace(secret, mask(secret))
            record.msg, record.args = message, None
        return True


class _Formatter(logging.Formatter):
    """Local time in ISO 8601 with milliseconds and the zone offset."""

    def formatTime(self, record, datefmt=None):
        moment = datetime.datetime.fromtimestamp(record.created).astimezone()
        return moment.isoformat(timespec="milliseconds")


def make_logger(service, stream=None):
    """A logger writing "<local time with zone> <service>: <message>" lines to stream.

    Use hide_secret() for every token or key the service holds, so that a value that
    slips into a message is masked anyway.
    """
    log = logging.getLogger(f"tallowbay.{service}")
    log.setLevel(logging.INFO)
    log.propagate = False
    for handler in list(log.handlers):
        log.removeHandler(handler)
    for old in list(log.filters):
        log.removeFilter(old)
    handler = logging.StreamHandler(stream if stream is not None else sys.stdout)
    handler.setFormatter(_Formatter("%(asctime)s %(name)s %(levelname)s: %(message)s"))
    log.addHandler(handler)
    log.addFilter(_SecretFilter())
    return log


def hide_secret(log, secret):
    """Registers secret with log's mask filter (empty or very short texts are skipped)."""
    if isinstance(secret, str) and len(secret) >= 4:
        for candidate in log.filters:
            if isinstance(candidate, _SecretFilter):
                candidate.secrets.add(secret)


def write_json_atomic(path, value):
    """Writes value as compact JSON with sorted keys: temporary file, 0600, rename."""
    directory = os.path.dirname(os.path.abspath(path))
    data = json.dumps(value, sort_keys=True, separators=(",", ":")).encode("utf-8")
    fd, temporary = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".",
                                     suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as handle:
            os.fchmod(handle.fileno(), 0o600)
            handle.write(data)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def describe_environment(environ):
    """The environment with every secret-looking value replaced by its length."""
    return {name: (len(value) if is_secret_name(name) else value)
            for name, value in environ.items()}


def record_launch(path, argv=None, environ=None):
    """Writes argv, working directory, pid and the masked environment to path (0600)."""
    write_json_atomic(path, {
        "argv": list(sys.argv if argv is None else argv),
        "cwd": os.getcwd(),
        "pid": os.getpid(),
        "env": describe_environment(os.environ if environ is None else environ),
    })


class Lifecycle:
    """Status reporting, marker watching and the steering knobs of one service run.

    Steering keys read from the configuration (development and tests only):
    "devkit_status_interval", "devkit_no_status", "devkit_ignore_drain",
    "devkit_exit_after" with "devkit_exit_code".
    """

    def __init__(self, service, config, log, session=None, environ=None):
        environ = os.environ if environ is None else environ
        self.service = service
        self.log = log
        self.session = session if session is not None else environ.get(SESSION_VARIABLE, "")
        self.status_interval = steering_number(config, "devkit_status_interval",
                                               DEFAULT_STATUS_INTERVAL, log, positive=True)
        self.no_status = config.get("devkit_no_status") is True
        self.ignore_drain = config.get("devkit_ignore_drain") is True
        exit_after = steering_number(config, "devkit_exit_after", None, log)
        self.exit_deadline = None if exit_after is None else time.monotonic() + exit_after
        code = config.get("devkit_exit_code", DEFAULT_EXIT_CODE)
        if isinstance(code, bool) or not isinstance(code, int) or not 0 <= code <= 255:
            log.warning("ignoring devkit_exit_code=%r: not an integer 0 to 255", code)
            code = DEFAULT_EXIT_CODE
        self.steered_exit_code = code

        self.busy = False
        self.exit_code = 0
        self.signal_name = None
        self.stop = threading.Event()
        self._next_status = 0.0
        self._status_failing = False
        self._probation = False
        self._drain_noted = False

    # -- markers and signals -------------------------------------------------------------

    def _marker(self, name):
        return os.path.join(self.session, name) if self.session else None

    def _exists(self, name):
        marker = self._marker(name)
        return marker is not None and os.path.exists(marker)

    def install_signal_handlers(self):
        # Only flags here: the main loop notices them within one poll and logs.
        def on_signal(number, _frame):
            self.signal_name = signal.Signals(number).name
            self.exit_code = 0
            self.stop.set()

        signal.signal(signal.SIGTERM, on_signal)
        signal.signal(signal.SIGINT, on_signal)

    def drain_requested(self):
        """True once the drain marker exists, unless steered to ignore it."""
        if not self._exists(DRAIN_MARKER):
            return False
        if not self._drain_noted:
            self._drain_noted = True
            if self.ignore_drain:
                self.log.info("drain requested; ignoring it (devkit_ignore_drain)")
            else:
                self.log.info("drain requested; taking no new task")
        return not self.ignore_drain

    def _check_exit_deadline(self):
        if self.exit_deadline is not None and time.monotonic() >= self.exit_deadline:
            self.exit_deadline = None
            self.log.info("devkit_exit_after reached; leaving with status %d",
                          self.steered_exit_code)
            self.exit_code = self.steered_exit_code
            self.stop.set()

    def _check_probation(self):
        present = self._exists(PROBATION_MARKER)
        if present != self._probation:
            self._probation = present
            if present:
                self.log.info("probation: a newly installed version awaits confirmation")
                self._next_status = 0.0  # report at once so the confirmation is not delayed
            else:
                self.log.info("probation ended")

    def should_leave(self):
        """True when the run is over: a signal, the steered exit, or a drain."""
        self._check_exit_deadline()
        return self.stop.is_set() or self.drain_requested()

    # -- status ----------------------------------------------------------------------

    def report(self, busy=None):
        """Writes the status file now (unless steered off or there is no session)."""
        if busy is not None:
            self.busy = bool(busy)
        self._next_status = time.monotonic() + self.status_interval
        if self.no_status or not self.session:
            return
        path = os.path.join(self.session, self.service + ".json")
        try:
            write_json_atomic(path, {"at": time.time(), "busy": self.busy})
        except OSError as error:
            if not self._status_failing:
                self.log.warning("cannot write %s: %s", path, error.strerror or error)
            self._status_failing = True
        else:
            if self._status_failing:
                self.log.info("status file writable again")
            self._status_failing = False

    def pause(self, seconds):
        """Waits up to seconds while keeping the status fresh and watching probation.

        Returns early (False) only when the run must stop (signal or steered exit);
        a drain does not cut a pause short, so a task in progress runs to its end.
        """
        end = time.monotonic() + max(0.0, seconds)
        while True:
            self._check_exit_deadline()
            if self.stop.is_set():
                return False
            self._check_probation()
            now = time.monotonic()
            if now >= self._next_status:
                self.report()
                now = time.monotonic()
            if now >= end:
                return True
            self.stop.wait(min(POLL_SECONDS, end - now, max(0.0, self._next_status - now)))

    @contextlib.contextmanager
    def task(self, what, quiet=False):
        """Marks the service busy for the duration of the block (logged unless quiet)."""
        if not quiet:
            self.log.info("task started: %s", what)
        self.report(busy=True)
        try:
            yield
        finally:
            self.report(busy=False)
            if not quiet:
                self.log.info("task finished: %s", what)

    # -- whole run -------------------------------------------------------------------

    def begin(self):
        if not self.session:
            self.log.warning("%s is not set: no status file, no drain marker",
                             SESSION_VARIABLE)
        if self.no_status:
            self.log.info("status file disabled (devkit_no_status)")
        self.install_signal_handlers()
        self._check_probation()
        self.report(busy=False)

    def idle_until_done(self):
        """Stays idle, reporting, until a signal, the steered exit or a drain."""
        while not self.should_leave():
            self.pause(POLL_SECONDS)

    def finish(self):
        if self.signal_name:
            self.log.info("received %s", self.signal_name)
        self.log.info("leaving with status %d", self.exit_code)
        return self.exit_code


def _leave_at_once(_number, _frame):
    raise SystemExit(0)


def prepare(service, argv=None, description=None, test_stream=None):
    """Common start of a service's main(): arguments, logger and configuration.

    Returns (args, log, config); config is None when it could not be read (the reason
    is logged). In provider-test mode the log goes to standard error, so that standard
    output carries nothing but the answer.
    """
    # Until the run loop installs its own handlers, a termination signal ends the process
    # at once, still with status 0.
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, _leave_at_once)
    args = parse_args(argv, description)
    stream = (test_stream or sys.stderr) if args.test_provider else sys.stdout
    log = make_logger(service, stream)
    try:
        config = load_config(args.config)
    except ConfigError as error:
        log.error("configuration unusable: %s", error)
        return args, log, None
    record = text_value(config, "devkit_record_env")
    if record:
        try:
            record_launch(record)
        except OSError as error:
            log.warning("cannot record the launch in %s: %s", record, error.strerror or error)
    return args, log, config
