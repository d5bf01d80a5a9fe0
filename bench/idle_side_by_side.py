#!/usr/bin/env python3
"""The agent beside supervisord and beside the floor program, all idle with the same two
stand-in services.

Each copy gets its own temporary HOME holding the two service configurations. The agent runs
from its bundle; supervisord runs two programs with the same interpreter, scripts,
arguments, environment variable, working directory and log files; the floor program
(bench/floor_tray.cpp) is the least a Qt Widgets tray program does for the same: a tray icon
with a menu of the agent's twelve entries, the same two services, and a 2-second timer making
the supervision step's reads, without parsing or composing anything. All kinds run under
Xvfb with trayer as the tray host, so that the agent and the floor each show a real tray
icon, as on a desktop with a panel (offscreen there is no tray host: the agent then shows its
status window after 30 s, and the floor an equal window). One copy of each kind is pinned to
each CPU (taskset), as many copies as CPUs, so that every kind meets the same neighbours. The stand-in console runs
on the development origin inside the private network namespace, publishing this bundle's
own version, so every agent's first update check (10 s after launch) really fetches and
verifies a manifest and finds no newer release. Figures, per process and never for the
children:

  - start to first service: from just before exec until the first service process exists
    (a child whose command line names a service script);
  - memory: RSS sampled once a second over the idle window (which starts 15 s after the
    last launch, past the agents' first update check), median per copy; RSS and PSS from
    /proc/PID/smaps_rollup and RssAnon from /proc/PID/status for the agents 6 s after their
    launch (before their first check), once the checks are confirmed (the console answered
    every agent's manifest request and no agent logged a failed check), and for every
    copy at the end of the window;
  - CPU: utime + stime from /proc over the idle window, as milliseconds per minute; and the
    same from the scheduler's run time of every thread (schedstat), which counts nanoseconds
    where utime and stime count 10 ms steps;
  - system calls: strace on one copy of each for a few periods of the 2-second tick, all
    threads, with the files the agent opened per tick; the agent's calls are also grouped
    into wake-ups (calls less than 100 ms apart), the median one being its idle tick;
  - pairing: one more agent, unconfigured, under Xvfb with a tray host (a window needs a
    display to be typed into), whose settings window is given the console's password and
    its pair button clicked with xdotool; its memory before its first check, after it and
    after the pairing (both services running), and the time from the click until the
    configuration files exist and until both services run;
  - at the end, whether an agent maps libssl, libQt6Network or a TLS plugin.

Medians over the copies; the table ends with the ratios agent/floor and agent/supervisord
and the targets with met or missed. Figures never make this fail; a process that dies, a service that never
starts, an update check or a pairing that is never confirmed does.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SCRIPTS = {"metrics": "agent.py", "worker": "mac_voice_worker.py"}
CONFIG_NAMES = {"metrics": "metrics.json", "worker": "voice-worker.json"}
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
CONSOLE_PORT = 8443
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MANIFEST_PATH = "/updates/mac/latest.json"


def fail(message):
    print(f"bench-idle: {message}", file=sys.stderr)
    sys.exit(1)


def write(path, text, mode=0o600):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def configure_home(home):
    """Both service configurations as pairing writes them, with the metrics reports off."""
    import json

    config_root = os.path.join(home, ".config", "tallowbay")
    write(os.path.join(config_root, "metrics.json"), json.dumps({
        "endpoint": "https://127.0.0.1:9/v1/metrics",
        "write_token": "w" * 40,
        "devkit_metrics_off": True,
    }))
    write(os.path.join(config_root, "voice-worker.json"), json.dumps({
        "endpoint": "https://127.0.0.1:9",
        "worker_token": "t" * 40,
        "mode": "workspace-write",
    }))
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime, mode=0o700)
    return config_root, runtime


def supervisord_conf(home, resources, config_root):
    support = os.path.join(home, "Library", "Application Support", "Tallowbay")
    session = os.path.join(support, "Session")
    os.makedirs(session, mode=0o700, exist_ok=True)
    python = os.path.join(resources, "runtime/x86_64/python/bin/python3.12")
    lines = [
        "[supervisord]",
        "nodaemon=true",
        f"logfile={home}/supervisord.log",
        f"pidfile={home}/supervisord.pid",
        f"childlogdir={home}",
        "",
        "[unix_http_server]",
        f"file={home}/supervisor.sock",
        "",
        "[rpcinterface:supervisor]",
        "supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface",
        "",
    ]
    for name in ("metrics", "worker"):
        script = os.path.join(resources, SCRIPTS[name])
        config = os.path.join(config_root, CONFIG_NAMES[name])
        lines += [
            f"[program:{name}]",
            f'command="{python}" "{script}" --config "{config}"',
            f"directory={config_root}",
            f'environment=TALLOWBAY_SESSION="{session}"',
            f"stdout_logfile={support}/{name}.log",
            "redirect_stderr=true",
            "autorestart=true",
            "startsecs=0",
            # the agent's 15-second restart delay has no supervisord counterpart; retries
            # happen at once
            "startretries=1000",
            "stopsignal=TERM",
            "",
        ]
    conf = os.path.join(home, "supervisord.conf")
    write(conf, "\n".join(lines))
    return conf


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def service_children(pid):
    result = []
    for child in children(pid):
        try:
            with open(f"/proc/{child}/cmdline", "rb") as f:
                command = f.read()
        except OSError:
            continue
        if any(script.encode() in command for script in SCRIPTS.values()):
            result.append(child)
    return result


def running(pid):
    """Whether pid is a process that has not ended (a zombie has: this script, the first
    process of its namespace, inherits the services of ended floors and does not reap them)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def descendants(pid):
    result, todo = [], [pid]
    while todo:
        for child in children(todo.pop()):
            result.append(child)
            todo.append(child)
    return result


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3); utime and stime are fields 14 and 15
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def run_seconds(pid):
    """Time on a CPU of every thread of pid, from the scheduler's own accounting (nanoseconds,
    unlike utime + stime in clock ticks); threads that ended are no longer counted."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e9


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise OSError(f"no VmRSS for {pid}")


def rss_parts(pid):
    """RssAnon, RssFile and RssShmem in KiB."""
    figures = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("RssAnon", "RssFile", "RssShmem"):
                figures[key] = int(value.split()[0])
    return figures


def memory_mib(pid):
    """RSS and PSS from smaps_rollup, RssAnon from status: (rss, anon, pss) in MiB."""
    figures = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Rss", "Pss"):
                figures[key] = int(value.split()[0])
    anon = rss_parts(pid).get("RssAnon", 0)
    return figures["Rss"] / 1024, anon / 1024, figures["Pss"] / 1024


TLS_NAMES = ("/libssl.so", "/libQt6Network.so", "/tls/")


def tls_mappings(pid):
    """Paths of libssl, QtNetwork or a TLS plugin mapped by pid."""
    found = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            slash = line.find("/")
            if slash >= 0 and any(name in line[slash:] for name in TLS_NAMES):
                found.add(line[slash:].strip())
    return sorted(found)


def python_env():
    """Debian's interpreter without another Python's settings, writing no bytecode."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


class Console:
    """The stand-in console on the development origin, publishing bundle's own version."""

    def __init__(self, workdir, bundle):
        self.data = os.path.join(workdir, "console-data")
        ready = os.path.join(workdir, "console-ready")
        origin = f"https://localhost:{CONSOLE_PORT}"
        published = subprocess.run(
            ["/usr/bin/python3", "-B", os.path.join(REPO, "devkit/release/make_release.py"),
             "--bundle", bundle, "--out", os.path.join(self.data, "releases"),
             "--origin", origin], env=python_env(), stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT)
        if published.returncode != 0:
            fail("publishing the bundle failed:\n" + published.stdout.decode(errors="replace"))
        self.log = open(os.path.join(workdir, "console.log"), "ab")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-B", os.path.join(REPO, "devkit/console/console.py"),
             "--port", str(CONSOLE_PORT), "--ca-dir", os.path.join(REPO, "devkit/state/console"),
             "--data", self.data, "--ready-file", ready],
            env=python_env(), stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 30
        while not os.path.exists(ready):
            if self.process.poll() is not None or time.monotonic() > deadline:
                fail(f"the stand-in console did not start (see {workdir}/console.log)")
            time.sleep(0.05)

    def answered(self, path, status=200):
        """How often the console answered a request for path with status."""
        import json

        count = 0
        try:
            with open(os.path.join(self.data, "requests.log")) as f:
                for line in f:
                    request = json.loads(line)
                    if request.get("path") == path and request.get("status") == status:
                        count += 1
        except OSError:
            pass
        return count

    def password(self):
        with open(os.path.join(self.data, "admin-password")) as f:
            return f.read().strip()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


def logged_check_failure(home):
    path = os.path.join(home, "Library", "Application Support", "Tallowbay", "Tallowbay.log")
    try:
        with open(path, errors="replace") as f:
            return "update check failed" in f.read()
    except OSError:
        return False


def fetch_helpers(pid):
    result = []
    for child in descendants(pid):
        try:
            with open(f"/proc/{child}/cmdline", "rb") as f:
                if b"tallowbay-fetch" in f.read():
                    result.append(child)
        except OSError:
            pass
    return result


class Copy:
    def __init__(self, kind, home, argv, env):
        self.kind, self.home, self.argv, self.env = kind, home, argv, env
        self.process = None
        self.start_ms = None
        self.rss = []
        self.cpu_from = None
        self.run_from = None

    def launch(self, timeout=30.0):
        began = time.monotonic()
        self.process = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        cwd=self.home)
        while not service_children(self.process.pid):
            if self.process.poll() is not None:
                fail(f"{self.kind} ended at start (status {self.process.returncode})")
            if time.monotonic() - began > timeout:
                fail(f"{self.kind} started no service within {timeout:.0f} s")
            time.sleep(0.0005)
        self.start_ms = (time.monotonic() - began) * 1000

    def alive(self):
        return self.process.poll() is None

    def stop(self, grace=30.0):
        kin = descendants(self.process.pid)
        if self.alive():
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(grace)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.kind == "floor":
            # The floor program ends at once and leaves its services; they end on SIGTERM.
            for pid in kin:
                try:
                    os.kill(pid, signal.SIGTERM)
                except OSError:
                    pass
        deadline = time.monotonic() + grace
        for pid in kin:
            while running(pid) and time.monotonic() < deadline:
                time.sleep(0.1)
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def cpu_list():
    return sorted(os.sched_getaffinity(0))


def strace_figures(pid, seconds, workdir, label):
    """System calls of every thread of pid over seconds: per 2-second period, per wake-up
    (calls less than 100 ms apart; the median wake-up of an idle agent is its tick), and the
    paths opened or looked up per period."""
    out = os.path.join(workdir, f"strace-{label}.txt")
    subprocess.run(["timeout", "-s", "INT", str(seconds), "strace", "-f", "-qq", "-ttt", "-o",
                    out, "-p", str(pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    calls, paths, times = 0, {}, []
    path_call = re.compile(r'(openat|statx|newfstatat|stat|lstat|access|faccessat2?)\('
                           r'(?:[^"]*?)"([^"]*)"')
    stamp = re.compile(r"^\s*\d+\s+(\d+\.\d+)\s")
    with open(out, errors="replace") as f:
        for line in f:
            if "resumed>" in line or "---" in line or "+++" in line or \
                    "restart_syscall" in line:
                continue
            calls += 1
            m = stamp.match(line)
            if m:
                times.append(float(m.group(1)))
            m = path_call.search(line)
            if m and m.group(2):
                key = f"{m.group(1)} {m.group(2)}"
                paths[key] = paths.get(key, 0) + 1
    wakeups = []
    for at in sorted(times):
        if wakeups and at - wakeups[-1][1] < 0.1:
            wakeups[-1][1] = at
            wakeups[-1][2] += 1
        else:
            wakeups.append([at, at, 1])
    periods = seconds / 2.0
    return {
        "per_period": calls / periods,
        "per_wakeup": median([w[2] for w in wakeups]),
        "largest_wakeup": max([w[2] for w in wakeups], default=0),
        "wakeups_per_period": len(wakeups) / periods,
        "paths": {p: n / periods for p, n in paths.items()},
    }


def median(values):
    return statistics.median(values) if values else float("nan")


def ratio(a, b):
    return a / b if b else float("nan")


def start_display(base_env):
    """Xvfb on a free display with trayer as the tray host; the helpers and the display."""
    display = 90
    while os.path.exists(f"/tmp/.X11-unix/X{display}") or \
            os.path.exists(f"/tmp/.X{display}-lock"):
        display += 1
    helpers = [subprocess.Popen(
        ["Xvfb", f":{display}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    for _ in range(100):
        if os.path.exists(f"/tmp/.X11-unix/X{display}"):
            break
        time.sleep(0.05)
    else:
        fail("Xvfb did not come up")
    env = dict(base_env, DISPLAY=f":{display}")
    helpers.append(subprocess.Popen(
        ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
         "--height", "24"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(1.0)
    return helpers, f":{display}"


def wait_for(condition, timeout, what, copies=()):
    """Polls condition every 10 ms; fails after timeout seconds or when a copy ended."""
    deadline = time.monotonic() + timeout
    while not condition():
        for copy in copies:
            if not copy.alive():
                fail(f"{copy.kind} in {copy.home} ended while waiting for {what}")
        if time.monotonic() > deadline:
            fail(f"{what}: not confirmed within {timeout:.0f} s")
        time.sleep(0.01)


def wait_until(moment):
    delay = moment - time.monotonic()
    if delay > 0:
        time.sleep(delay)


def checks_confirmed(console, agents):
    """Every agent's first check is over: the console answered as many manifest requests as
    there are agents, no agent logged a failed check, and no fetch helper is left."""
    if console.answered(MANIFEST_PATH) < len(agents):
        return False
    for agent in agents:
        if logged_check_failure(agent.home):
            fail(f"the agent in {agent.home} logged a failed update check")
    return not any(fetch_helpers(agent.process.pid) for agent in agents)


def pair_through_window(agent, console, workdir):
    """Types the console's password into the agent's settings window and clicks its pair
    button with xdotool; the seconds from the click until both configuration files exist
    and until both services run."""
    env = agent.env
    window = None
    deadline = time.monotonic() + 20
    while not window:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                                str(agent.process.pid), "--name", "设置"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        window = found.stdout.split()[0].decode() if found.stdout.split() else None
        if not window and time.monotonic() > deadline:
            fail("the unconfigured agent showed no settings window")
        if not window:
            time.sleep(0.2)
    # The window is 560 x 760; the password field's centre is at (280, 134), the pair
    # button's at (124, 176). Commands come on standard input, so that the password is on
    # no command line.
    height = 760
    field = (280, height - 612 - 28 + 14)
    button = (124, height - 568 - 32 + 16)
    typing = (f"windowfocus {window}\n"
              f"mousemove --window {window} {field[0]} {field[1]} click 1\n"
              f"type --delay 2 -- {console.password()}\n"
              f"mousemove --window {window} {button[0]} {button[1]}\n")
    subprocess.run(["xdotool", "-"], input=typing.encode(), env=env, check=True)
    time.sleep(0.3)
    config_root = os.path.join(agent.home, ".config", "tallowbay")
    configured = [os.path.join(config_root, n) for n in CONFIG_NAMES.values()]
    if any(os.path.exists(path) for path in configured):
        fail("a configuration existed before the pair button was clicked")
    began = time.monotonic()
    subprocess.run(["xdotool", "click", "1"], env=env, check=True)
    wait_for(lambda: all(os.path.exists(path) for path in configured), 60,
             "pairing (both configuration files)", [agent])
    written = time.monotonic() - began
    wait_for(lambda: len(service_children(agent.process.pid)) >= 2, 60,
             "both services after pairing", [agent])
    running = time.monotonic() - began
    if console.answered("/admin/mac/pair") != 1:
        fail("the console did not answer exactly one pairing")
    return written, running


def verdict(met):
    return "met" if met else "MISSED"


def memory_row(label, figures):
    rss, anon, pss = figures
    return f"  {label:44}{rss:8.1f}{anon:9.1f}{pss:8.1f}"


def median_memory(samples):
    return tuple(median([s[i] for s in samples]) for i in range(3))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("duration", nargs="?", type=float, default=60.0,
                        help="idle seconds to sample (default 60)")
    parser.add_argument("--copies", type=int, default=len(cpu_list()),
                        help="copies of each kind, one of each pinned per CPU (default: as "
                        "many as CPUs)")
    parser.add_argument("--bundle", required=True, help="the agent's Tallowbay.app")
    parser.add_argument("--floor", required=True, help="the floor program (floor_tray)")
    parser.add_argument("--offscreen", action="store_true",
                        help="run the agents and floors offscreen instead of under Xvfb")
    parser.add_argument("--strace-seconds", type=float, default=10.0)
    parser.add_argument("--no-pairing", action="store_true",
                        help="leave out the agent that pairs through its window")
    parser.add_argument("--keep", action="store_true", help="keep the temporary HOMEs")
    args = parser.parse_args()

    bundle = os.path.abspath(args.bundle)
    executable = os.path.join(bundle, "Contents", "MacOS", "Tallowbay")
    floor = os.path.abspath(args.floor)
    if not os.access(floor, os.X_OK):
        fail(f"no floor program at {floor}")
    resources = os.path.join(bundle, "Contents", "Resources")
    if not os.access(executable, os.X_OK):
        fail(f"no agent executable at {executable}")
    supervisord = shutil.which("supervisord")
    if not supervisord:
        fail("supervisord is missing (scripts/bootstrap installs it)")
    if not args.no_pairing and not shutil.which("xdotool"):
        fail("xdotool is missing (scripts/bootstrap installs it)")

    workdir = tempfile.mkdtemp(prefix="bench-idle-")
    helpers = []
    console = None
    copies = []
    base_env = {k: v for k, v in os.environ.items()
                if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                             "QT_QPA_PLATFORM", "SESSION_MANAGER", "XAUTHORITY")}
    try:
        console = Console(workdir, bundle)
        display = None
        x11 = not args.offscreen
        if x11 or not args.no_pairing:
            started, display = start_display(base_env)
            helpers += started
        platform = "xcb" if x11 else "offscreen"
        cpus = cpu_list()

        def new_copy(kind, name, configured=True, qpa=platform, cpu=None):
            home = os.path.join(workdir, name)
            os.makedirs(home, mode=0o700)
            if configured:
                config_root, runtime = configure_home(home)
            else:
                config_root = os.path.join(home, ".config", "tallowbay")
                runtime = os.path.join(home, "runtime")
                os.makedirs(runtime, mode=0o700)
            env = dict(base_env, HOME=home, XDG_RUNTIME_DIR=runtime)
            if kind in ("agent", "floor"):
                env["QT_QPA_PLATFORM"] = qpa
                if qpa == "xcb":
                    env["DISPLAY"] = display
                argv = [executable] if kind == "agent" else [floor, "--bundle", bundle]
            else:
                argv = [supervisord, "-n", "-c", supervisord_conf(home, resources, config_root)]
            if cpu is not None:
                # The services inherit the pinning.
                argv = ["taskset", "-c", str(cpu)] + argv
            return Copy(kind, home, argv, env)

        for kind in ("supervisord", "floor", "agent"):
            for i in range(args.copies):
                copies.append(new_copy(kind, f"{kind}-{i}", cpu=cpus[i % len(cpus)]))
        agents = [c for c in copies if c.kind == "agent"]
        floors = [c for c in copies if c.kind == "floor"]

        # One at a time, so that start-up figures do not compete with each other; the
        # supervisords and floors first, so that the agents' memory before their first update
        # check (10 s after launch) can be read at one moment for all of them.
        for copy in copies:
            copy.launch()
            copy.launched_at = time.monotonic()
        if time.monotonic() - agents[0].launched_at > 8.0:
            fail("launching the agents took so long that their first checks began")
        wait_until(agents[0].launched_at + 6.0)
        for agent in agents:
            agent.before_check = memory_mib(agent.process.pid)
        wait_for(lambda: checks_confirmed(console, agents), 60,
                 "the agents' first update checks", copies)
        checks_at = time.monotonic()
        # The idle window begins 15 s after the last launch, so that it holds only the
        # steady state: ticks and the services' own traffic; offscreen, past the 30 s after
        # which the agents and floors show their windows.
        wait_until(max(checks_at + 2.0, copies[-1].launched_at + (15.0 if x11 else 35.0)))
        for agent in agents:
            agent.after_check = memory_mib(agent.process.pid)
        for copy in copies:
            copy.cpu_from = cpu_seconds(copy.process.pid)
            copy.run_from = run_seconds(copy.process.pid)
        began = time.monotonic()
        print(f"== idle for {args.duration:.0f} s: {args.copies} agent(s) and floor(s) "
              f"({platform}) and {args.copies} supervisord(s), one of each pinned per CPU; "
              f"{console.answered(MANIFEST_PATH)} update check(s) confirmed", flush=True)
        while time.monotonic() - began < args.duration:
            for copy in copies:
                if not copy.alive():
                    fail(f"{copy.kind} in {copy.home} ended while idle")
                copy.rss.append(rss_kib(copy.process.pid))
            time.sleep(1.0)
        elapsed = time.monotonic() - began
        for copy in copies:
            copy.cpu_ms_per_min = (cpu_seconds(copy.process.pid) - copy.cpu_from) * 1000 \
                * 60 / elapsed
            copy.run_ms_per_min = (run_seconds(copy.process.pid) - copy.run_from) * 1000 \
                * 60 / elapsed
            copy.at_end = memory_mib(copy.process.pid)
            copy.parts = rss_parts(copy.process.pid)

        agent0 = agents[0]
        super0 = next(c for c in copies if c.kind == "supervisord")
        print(f"== strace for {args.strace_seconds:.0f} s on one of each", flush=True)
        agent_trace = strace_figures(agent0.process.pid, args.strace_seconds, workdir, "agent")
        floor_trace = strace_figures(floors[0].process.pid, args.strace_seconds, workdir,
                                     "floor")
        super_trace = strace_figures(super0.process.pid, args.strace_seconds, workdir,
                                     "supervisord")
        tls = {agent.home: tls_mappings(agent.process.pid) for agent in agents}
        for copy in copies:
            copy.stop()

        paired = None
        if not args.no_pairing:
            print("== pairing one more agent through its settings window (Xvfb, xdotool)",
                  flush=True)
            pairing = new_copy("agent", "agent-pairing", configured=False, qpa="xcb")
            copies.append(pairing)
            pairing.process = subprocess.Popen(
                pairing.argv, env=pairing.env, stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=pairing.home)
            launched = time.monotonic()
            checks_before = console.answered(MANIFEST_PATH)
            wait_until(launched + 6.0)
            before = memory_mib(pairing.process.pid)
            wait_for(lambda: console.answered(MANIFEST_PATH) > checks_before and
                     not fetch_helpers(pairing.process.pid), 60,
                     "the pairing agent's first update check", [pairing])
            if logged_check_failure(pairing.home):
                fail("the pairing agent logged a failed update check")
            time.sleep(3.0)
            after_check = memory_mib(pairing.process.pid)
            written, running = pair_through_window(pairing, console, workdir)
            wait_for(lambda: not fetch_helpers(pairing.process.pid), 30,
                     "the end of the pairing's fetch helper", [pairing])
            time.sleep(5.0)
            after_pairing = memory_mib(pairing.process.pid)
            paired = (before, after_check, after_pairing, written, running,
                      tls_mappings(pairing.process.pid))
            pairing.stop()

        measured = copies[:3 * args.copies]

        def figure(kind, attribute):
            return median([getattr(c, attribute) for c in measured if c.kind == kind])

        def end_figure(kind, index):
            return median([c.at_end[index] for c in measured if c.kind == kind])

        def rss_figure(kind):
            return median([median(c.rss) / 1024 for c in measured if c.kind == kind])

        def row(label, a, f, s_, digits, floor_target=None, super_target=None):
            """One figure of the three kinds with the ratios and their targets."""
            to_floor, to_super = ratio(a, f), ratio(a, s_)
            targets = []
            if floor_target is not None:
                targets.append(f"<= {floor_target:.2f} x floor "
                               f"{verdict(to_floor <= floor_target)}")
            if super_target is not None:
                targets.append(f"<= {super_target:.2f} x sup. "
                               f"{verdict(to_super <= super_target)}")
            print(f"{label:34}{a:10.{digits}f}{f:10.{digits}f}{s_:12.{digits}f}"
                  f"{to_floor:9.2f}{to_super:9.2f}   {', '.join(targets)}")

        a_rss, f_rss, s_rss = rss_figure("agent"), rss_figure("floor"), rss_figure("supervisord")
        a_start, s_start = figure("agent", "start_ms"), figure("supervisord", "start_ms")
        f_start = figure("floor", "start_ms")
        rss_limit = 28.0 if x11 else 24.0

        print()
        print(f"{'':34}{'agent':>10}{'floor':>10}{'supervisord':>12}{'a/floor':>9}{'a/sup.':>9}"
              f"   targets")
        row("RSS, median (MiB)", a_rss, f_rss, s_rss, 1, floor_target=1.05)
        print(f"  (RSS <= {rss_limit:.0f} MiB: {verdict(a_rss <= rss_limit)})")
        row("RssAnon at the end (MiB)", end_figure("agent", 1), end_figure("floor", 1),
            end_figure("supervisord", 1), 1, floor_target=1.10)
        row("PSS at the end (MiB)", end_figure("agent", 2), end_figure("floor", 2),
            end_figure("supervisord", 2), 1)
        row("CPU while idle (ms per minute)", figure("agent", "cpu_ms_per_min"),
            figure("floor", "cpu_ms_per_min"), figure("supervisord", "cpu_ms_per_min"), 1,
            floor_target=1.10, super_target=0.5)
        row("  the same, scheduler (ms/min)", figure("agent", "run_ms_per_min"),
            figure("floor", "run_ms_per_min"), figure("supervisord", "run_ms_per_min"), 2,
            floor_target=1.10, super_target=0.5)
        # The same CPU time as the median of the ratios of the copies that shared a CPU.
        pairs = {}
        for copy in measured:
            pairs.setdefault(copy.argv[2], {})[copy.kind] = copy.run_ms_per_min
        same_cpu = [p["agent"] / p["floor"] for p in pairs.values()
                    if p.get("floor") and "agent" in p]
        same_sup = [p["agent"] / p["supervisord"] for p in pairs.values()
                    if p.get("supervisord") and "agent" in p]
        print(f"  (scheduler time, median of the per-CPU ratios: agent/floor "
              f"{median(same_cpu):.2f}, agent/supervisord {median(same_sup):.2f})")
        row("start to first service (ms)", a_start, f_start, s_start, 1)
        row("system calls per 2 s", agent_trace["per_period"], floor_trace["per_period"],
            super_trace["per_period"], 1)
        print(f"{'system calls per idle tick':34}{agent_trace['per_wakeup']:10.1f}"
              f"{floor_trace['per_wakeup']:10.1f}{'':12}{'':18}   <= 14 "
              f"{verdict(agent_trace['per_wakeup'] <= 14)}")
        print(f"  (agent: {agent_trace['wakeups_per_period']:.1f} wake-ups per 2 s, the "
              f"largest {agent_trace['largest_wakeup']} calls; PSS divides the library pages "
              f"the {args.copies} copies of each share among them)")

        print(f"\nagent memory, medians of {args.copies} ({platform})"
              f"{'':10}RSS  RssAnon     PSS (MiB)")
        before = median_memory([a.before_check for a in agents])
        after = median_memory([a.after_check for a in agents])
        print(memory_row("6 s after launch, before the first check", before))
        print(memory_row("after the update check", after))
        print(memory_row("at the end of the idle window", median_memory([a.at_end for a in agents])))
        print(f"  after the check <= before: {verdict(after[0] <= before[0])}; "
              f"after the check <= {rss_limit:.0f} MiB: {verdict(after[0] <= rss_limit)}")
        if paired:
            p_before, p_check, p_paired, written, running, p_tls = paired
            print(f"\npairing agent (X11 with a tray host, unconfigured, paired through its "
                  f"window){'':1}RSS  RssAnon     PSS (MiB)")
            print(memory_row("6 s after launch, before the first check", p_before))
            print(memory_row("after the update check", p_check))
            print(memory_row("after the pairing, both services running", p_paired))
            print(f"  after the check and after the pairing <= before: "
                  f"{verdict(p_check[0] <= p_before[0] and p_paired[0] <= p_before[0])}; "
                  f"<= 28 MiB (X11): {verdict(max(p_check[0], p_paired[0]) <= 28.0)}")
            print(f"  pair click to configuration written: {written * 1000:.0f} ms; "
                  f"to both services running: {running * 1000:.0f} ms")
        else:
            print("\npairing: not measured (--no-pairing)")

        mapped = sorted({path for paths in tls.values() for path in paths} |
                        set(paired[5] if paired else []))
        print(f"\nTLS libraries mapped by an agent at the end: "
              f"{', '.join(mapped) if mapped else 'none'}  {verdict(not mapped)}")
        for key in ("RssAnon", "RssFile", "RssShmem"):
            print(f"agent {key:9} at the end, median "
                  f"{median([a.parts.get(key, 0) for a in agents]) / 1024:6.1f} MiB")
        print(f"\nfiles the agent looked up or opened per 2 s ({args.strace_seconds:.0f} s traced):")
        for path, count in sorted(agent_trace["paths"].items(),
                                  key=lambda item: item[0].split(" ", 1)[1]):
            print(f"  {count:5.2f}  {path}")
        print(f"\n(copies: {args.copies}, idle window {elapsed:.0f} s"
              + (f"; HOMEs and traces kept in {workdir})" if args.keep else ")"))
    finally:
        for copy in copies:
            if copy.process and copy.alive():
                copy.stop(grace=5.0)
        if console:
            console.stop()
        for helper in helpers:
            helper.terminate()
            helper.wait()
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
