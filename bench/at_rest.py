#!/usr/bin/python3
"""Cost at rest in the tray: the program started with "--hidden", against a plain GTK 3 tray program.

Usage: /usr/bin/python3 bench/at_rest.py [PROGRAM] [--seconds N] [--settle N]
       PROGRAM defaults to /work/main/build/velmora-desktop, N to 30 seconds measured after a settle of
       25 seconds (past start-up and the updater's first check, 20 seconds after start).

Both run the same way, one after the other, on one private Xvfb, each under its own dbus-run-session,
with fresh home, data, configuration and runtime folders and a fake adb on PATH that lists no phone.
The reference is bench/plain_tray.c (built here with cc): a GTK 3 window that is never shown and an
AppIndicator with a two-item menu.

Counted: the process started and every process below it that lives through the whole measurement (the
WebKit processes, once there are any); children that come and go (adb, pgrep) are not counted but
their CPU, reaped into their parent, is printed apart. Resident memory is VmRSS summed over the counted
processes at the end; CPU is user plus system time over the measurement, in percent of one core.
Nothing here is a pass or a fail; the goals are printed beside the results.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_start import DEFAULT_PROGRAM, Desk, Xvfb, stop  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
MEMORY_GOAL = 1.3  # times the plain program's resident memory
CPU_GOAL = 0.2  # percent of one core


def processes():
    """pid -> (parent, name, cpu ticks, reaped children's cpu ticks) for every process now."""
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        # fields[0] is the state (stat field 3): utime, stime, cutime, cstime are fields 14 to 17.
        out[int(entry)] = (int(fields[1]), name, int(fields[11]) + int(fields[12]),
                           int(fields[13]) + int(fields[14]))
    return out


def below(table, root):
    """The pids of `root` and every process below it."""
    found = {root} if root in table else set()
    grew = True
    while grew:
        grew = False
        for pid, info in table.items():
            if pid not in found and info[0] in found:
                found.add(pid)
                grew = True
    return found


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def subject_pid(session):
    """The program that dbus-run-session started (its child that is not the bus)."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        table = processes()
        for pid, info in table.items():
            if info[0] == session.pid and info[1] != "dbus-daemon":
                return pid
        time.sleep(0.05)
    return None


def measure(name, argv, display, cache, seconds, settle, log):
    desk = Desk(display, cache)
    session = subprocess.Popen(["dbus-run-session", "--", *argv], env=desk.env, stdin=subprocess.DEVNULL,
                               stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        root = subject_pid(session)
        if root is None:
            raise RuntimeError(name + " did not start")
        time.sleep(settle)
        before = processes()
        start_pids = below(before, root)
        time.sleep(seconds)
        after = processes()
        if root not in after:
            raise RuntimeError(name + " ended during the measurement")
        kept = sorted(p for p in below(after, root) if p in start_pids and after[p][1] == before[p][1])
        rows = []
        for pid in kept:
            cpu = (after[pid][2] - before[pid][2]) / TICKS / seconds * 100
            rows.append((after[pid][1], rss_kib(pid), cpu))
        reaped = (after[root][3] - before[root][3]) / TICKS / seconds * 100
        return rows, reaped
    finally:
        stop(session)
        desk.cleanup()


def main():
    args = sys.argv[1:]
    options = {"--seconds": 30.0, "--settle": 25.0}
    for key in options:
        if key in args:
            i = args.index(key)
            options[key] = float(args[i + 1])
            del args[i:i + 2]
    program = os.path.abspath(args[0] if args else DEFAULT_PROGRAM)
    if not os.access(program, os.X_OK):
        print("no program at " + program + " (build the velmora-desktop target first)", file=sys.stderr)
        return 1

    work = tempfile.mkdtemp(prefix="velmora-rest-")
    plain = os.path.join(work, "plain_tray")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "ayatana-appindicator3-0.1"],
                           capture_output=True, text=True)
    built = flags.returncode == 0 and subprocess.run(
        ["cc", "-O2", "-o", plain, os.path.join(HERE, "plain_tray.c"), *flags.stdout.split()]).returncode == 0
    if not built:
        print("could not build bench/plain_tray.c (needs cc, libgtk-3-dev, libayatana-appindicator3-dev)",
              file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)
        return 1

    xvfb = Xvfb("-br")
    cache = os.path.join(work, "cache")
    log_path = os.path.join(work, "output.log")
    results = {}
    try:
        with open(log_path, "wb") as log:
            for name, argv in (("plain GTK tray", [plain]), ("velmora-desktop --hidden", [program, "--hidden"])):
                results[name] = measure(name, argv, xvfb.display, cache, options["--seconds"],
                                        options["--settle"], log)
    except RuntimeError as e:
        print("%s (output in %s)" % (e, log_path), file=sys.stderr)
        xvfb.stop()
        return 1
    xvfb.stop()
    shutil.rmtree(work, ignore_errors=True)

    print("at rest, started in the tray, no phone: %.0f s measured after %.0f s (dbus-run-session, Xvfb)"
          % (options["--seconds"], options["--settle"]))
    totals = {}
    for name, (rows, reaped) in results.items():
        memory = sum(r[1] for r in rows) / 1024
        cpu = sum(r[2] for r in rows)
        totals[name] = (memory, cpu)
        print("  %-26s resident %7.1f MB   cpu %6.3f %% of a core   (reaped children: %.3f %%)"
              % (name, memory, cpu, reaped))
        for process, rss, pcpu in rows:
            print("      %-22s %7.1f MB   %6.3f %%" % (process, rss / 1024, pcpu))
    (plain_mem, plain_cpu), (prog_mem, prog_cpu) = totals.values()
    print("  ratio velmora-desktop / plain: memory %.2fx (goal <= %.1fx)   cpu %.3f %% (goal <= %.1f %%; plain %.3f %%)"
          % (prog_mem / plain_mem, MEMORY_GOAL, prog_cpu, CPU_GOAL, plain_cpu))
    return 0


if __name__ == "__main__":
    sys.exit(main())
