#!/usr/bin/env python3
"""The agent beside supervisord, both idle with the same two stand-in services.

Each copy gets its own temporary HOME holding the two service configurations. The agent runs
from its bundle; supervisord runs two programs with the same interpreter, scripts,
arguments, environment variable, working directory and log files. Figures, per process and
never for the children:

  - start to first service: from just before exec until the first service process exists
    (a child whose command line names a service script);
  - RSS: sampled once a second over the idle window (which starts 15 s after the last
    launch, past the agent's first update check), median per copy;
  - CPU: utime + stime from /proc over the idle window, as milliseconds per minute; and the
    same from the scheduler's run time of every thread (schedstat), which counts nanoseconds
    where utime and stime count 10 ms steps;
  - system calls: strace on one copy of each for a few periods of the 2-second tick, all
    threads, with the files the agent opened per tick.

Medians over the copies; the table ends with agent/supervisord ratios. Figures never make
this fail; a process that dies or a service that never starts does.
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
        deadline = time.monotonic() + grace
        for pid in kin:
            while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
                time.sleep(0.1)
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def strace_figures(pid, seconds, workdir, label):
    """System calls of every thread of pid over seconds; per 2-second period, and the paths
    opened or looked up per period."""
    out = os.path.join(workdir, f"strace-{label}.txt")
    subprocess.run(["timeout", "-s", "INT", str(seconds), "strace", "-f", "-qq", "-o", out,
                    "-p", str(pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    calls, paths = 0, {}
    path_call = re.compile(r'(openat|statx|newfstatat|stat|lstat|access|faccessat2?)\('
                           r'(?:[^"]*?)"([^"]*)"')
    with open(out, errors="replace") as f:
        for line in f:
            if "resumed>" in line or line.startswith("---") or "+++" in line:
                continue
            calls += 1
            m = path_call.search(line)
            if m and m.group(2):
                key = f"{m.group(1)} {m.group(2)}"
                paths[key] = paths.get(key, 0) + 1
    periods = seconds / 2.0
    return calls / periods, {p: n / periods for p, n in paths.items()}


def median(values):
    return statistics.median(values) if values else float("nan")


def ratio(a, b):
    return a / b if b else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("duration", nargs="?", type=float, default=60.0,
                        help="idle seconds to sample (default 60)")
    parser.add_argument("--copies", type=int, default=3, help="copies of each (default 3)")
    parser.add_argument("--bundle", required=True, help="the agent's Tallowbay.app")
    parser.add_argument("--x11", action="store_true",
                        help="run under Xvfb with trayer as tray host instead of offscreen")
    parser.add_argument("--strace-seconds", type=float, default=10.0)
    parser.add_argument("--keep", action="store_true", help="keep the temporary HOMEs")
    args = parser.parse_args()

    bundle = os.path.abspath(args.bundle)
    executable = os.path.join(bundle, "Contents", "MacOS", "Tallowbay")
    resources = os.path.join(bundle, "Contents", "Resources")
    if not os.access(executable, os.X_OK):
        fail(f"no agent executable at {executable}")
    supervisord = shutil.which("supervisord")
    if not supervisord:
        fail("supervisord is missing (scripts/bootstrap installs it)")

    workdir = tempfile.mkdtemp(prefix="bench-idle-")
    helpers = []
    base_env = {k: v for k, v in os.environ.items()
                if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                             "QT_QPA_PLATFORM", "SESSION_MANAGER")}
    try:
        if args.x11:
            display = 90
            while os.path.exists(f"/tmp/.X11-unix/X{display}") or \
                    os.path.exists(f"/tmp/.X{display}-lock"):
                display += 1
            helpers.append(subprocess.Popen(
                ["Xvfb", f":{display}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            for _ in range(100):
                if os.path.exists(f"/tmp/.X11-unix/X{display}"):
                    break
                time.sleep(0.05)
            else:
                fail("Xvfb did not come up")
            base_env["DISPLAY"] = f":{display}"
            helpers.append(subprocess.Popen(
                ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                 "--height", "24"], env=base_env, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL))
            time.sleep(1.0)
            platform = "xcb"
        else:
            platform = "offscreen"

        copies = []
        for i in range(args.copies):
            for kind in ("agent", "supervisord"):
                home = os.path.join(workdir, f"{kind}-{i}")
                os.makedirs(home, mode=0o700)
                config_root, runtime = configure_home(home)
                env = dict(base_env, HOME=home, XDG_RUNTIME_DIR=runtime)
                if kind == "agent":
                    env["QT_QPA_PLATFORM"] = platform
                    argv = [executable]
                else:
                    argv = [supervisord, "-n", "-c", supervisord_conf(home, resources,
                                                                       config_root)]
                copies.append(Copy(kind, home, argv, env))

        # Starts one at a time, so that start-up figures do not compete with each other.
        for copy in copies:
            copy.launch()
        # The idle window begins after the agent's first update check (10 s after launch),
        # so that it holds only the steady state: ticks and the services' own traffic.
        settle = 15.0
        time.sleep(settle)
        for copy in copies:
            copy.cpu_from = cpu_seconds(copy.process.pid)
            copy.run_from = run_seconds(copy.process.pid)
        began = time.monotonic()
        print(f"== idle for {args.duration:.0f} s: {args.copies} agent(s) ({platform}) and "
              f"{args.copies} supervisord(s)", flush=True)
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
            copy.parts = rss_parts(copy.process.pid)

        agent0 = next(c for c in copies if c.kind == "agent")
        super0 = next(c for c in copies if c.kind == "supervisord")
        print(f"== strace for {args.strace_seconds:.0f} s on one of each", flush=True)
        agent_calls, agent_paths = strace_figures(agent0.process.pid, args.strace_seconds,
                                                  workdir, "agent")
        super_calls, _ = strace_figures(super0.process.pid, args.strace_seconds, workdir,
                                        "supervisord")

        def figure(kind, attribute):
            return median([getattr(c, attribute) for c in copies if c.kind == kind])

        rows = []
        for kind in ("agent", "supervisord"):
            per_copy_rss = [median(c.rss) / 1024 for c in copies if c.kind == kind]
            rows.append((kind, median(per_copy_rss), figure(kind, "cpu_ms_per_min"),
                         figure(kind, "start_ms"), figure(kind, "run_ms_per_min")))
        (_, a_rss, a_cpu, a_start, a_run), (_, s_rss, s_cpu, s_start, s_run) = rows
        agent_parts = [c.parts for c in copies if c.kind == "agent"]

        print()
        print(f"{'':34}{'agent':>12}{'supervisord':>14}{'agent/sup.':>12}")
        print(f"{'RSS, median (MiB)':34}{a_rss:12.1f}{s_rss:14.1f}{ratio(a_rss, s_rss):12.2f}")
        print(f"{'CPU while idle (ms per minute)':34}{a_cpu:12.1f}{s_cpu:14.1f}"
              f"{ratio(a_cpu, s_cpu):12.2f}")
        print(f"{'  the same, scheduler (ms/min)':34}{a_run:12.2f}{s_run:14.2f}"
              f"{ratio(a_run, s_run):12.2f}")
        print(f"{'start to first service (ms)':34}{a_start:12.1f}{s_start:14.1f}"
              f"{ratio(a_start, s_start):12.3f}")
        print(f"{'system calls per 2 s':34}{agent_calls:12.1f}{super_calls:14.1f}"
              f"{ratio(agent_calls, super_calls):12.2f}")
        print()
        for key in ("RssAnon", "RssFile", "RssShmem"):
            print(f"agent {key:9} at the end, median "
                  f"{median([p.get(key, 0) for p in agent_parts]) / 1024:6.1f} MiB")
        print(f"\nfiles the agent looked up or opened per 2 s ({args.strace_seconds:.0f} s traced):")
        for path, count in sorted(agent_paths.items(), key=lambda item: item[0].split(" ", 1)[1]):
            print(f"  {count:5.2f}  {path}")
        print(f"\n(copies: {args.copies}, idle window {elapsed:.0f} s"
              + (f"; HOMEs and traces kept in {workdir})" if args.keep else ")"))

        for copy in copies:
            copy.stop()
    finally:
        for copy in locals().get("copies", []):
            if copy.process and copy.alive():
                copy.stop(grace=5.0)
        for helper in helpers:
            helper.terminate()
            helper.wait()
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
