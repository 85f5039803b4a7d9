#!/usr/bin/env python3
"""The app's memory, idle after its page has loaded, against a bare WebKitGTK
window showing the same embedded page, measured in the same run.

Each program is started on its own (never both at once, so that no shared
library page is split between them), under Xvfb with a private D-Bus session.
Once its window shows a painted page it is left to settle, then the
proportional set size (PSS) of its process and every process below it
(WebKitWebProcess, WebKitNetworkProcess, ...) is summed from
/proc/PID/smaps_rollup, until the figure and the set of processes hold still.

With --prep (the session tests' helper that serves the local engine
distribution and creates instances), the report also gives the app's idle CPU
with four running Redis rows: the processor time of the app's whole process
tree (the engines are not part of it) over a stretch of seconds once the page
has settled, with the window shown and then unmapped.

Usage: memory_bench.py APP BASELINE [--rounds N] [--settle S] [--out FILE]
                       [--prep PREP] [--cpu-seconds S] [--cpu-only]
"""

import argparse
import datetime
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

XVFB_ARGS = ["-a", "-s", "-screen 0 1280x800x24 -nolisten tcp"]
GOAL = 1.3
MIB = 1024.0
CPU_GOAL = 5.0  # percent of one core, idle with running rows
CPU_ROWS = 4


def reexec_under_xvfb():
    env = dict(os.environ, NO_AT_BRIDGE="1", VELMORA_IN_XVFB="1")
    # Nothing of the desktop the script was started from may leak in.
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(name, None)
    cmd = (["xvfb-run"] + XVFB_ARGS +
           ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    os.execvpe(cmd[0], cmd, env)


# --- processes ------------------------------------------------------------

def read_stat(pid):
    """(ppid, pgid) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[1]), int(fields[2])


def tree(root):
    """The root and every live process below it (parent chains), plus any
    process still in the root's process group."""
    parents = {}
    groups = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = read_stat(int(entry))
            if st is not None:
                parents[int(entry)], groups[int(entry)] = st
    found = {root} if root in parents else set()
    grew = True
    while grew:
        grew = False
        for pid, ppid in parents.items():
            if ppid in found and pid not in found:
                found.add(pid)
                grew = True
    found |= {pid for pid, pgid in groups.items() if pgid == root}
    return found


def program_name(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv0 = f.read().split(b"\0")[0].decode(errors="replace")
        if argv0:
            return os.path.basename(argv0)
    except OSError:
        pass
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def rollup(pid):
    """kB figures of smaps_rollup (Pss, Rss, Private_*, ...), or None."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            lines = f.readlines()
    except OSError:
        return None
    values = {}
    for line in lines[1:]:
        parts = line.split()
        if len(parts) >= 2 and parts[0].endswith(":"):
            values[parts[0][:-1]] = int(parts[1])
    return values


def sample(root):
    """{pid: (name, pss kB, rss kB, private kB)} for the whole tree."""
    out = {}
    for pid in sorted(tree(root)):
        r = rollup(pid)
        if r is None:
            continue
        private = r.get("Private_Clean", 0) + r.get("Private_Dirty", 0)
        out[pid] = (program_name(pid), r.get("Pss", 0), r.get("Rss", 0), private)
    return out


def total_pss(s):
    return sum(v[1] for v in s.values())


def top_mappings(pid, count):
    """The mappings of a process with the most PSS, grouped by file (or kind)."""
    sizes = {}
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split()
                if not head:
                    continue
                if "-" in head[0] and not head[0].endswith(":"):
                    name = head[5] if len(head) > 5 else "[anonymous]"
                elif head[0] == "Pss:":
                    sizes[name] = sizes.get(name, 0) + int(head[1])
    except OSError:
        return []
    return sorted(sizes.items(), key=lambda kv: -kv[1])[:count]


# --- one measurement ------------------------------------------------------

def visible_window(title):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                       capture_output=True, text=True)
    ids = r.stdout.split()
    return ids[0] if ids else None


def painted(window, shot):
    """True when the window shows more than one flat colour."""
    if subprocess.run(["import", "-window", window, shot], capture_output=True).returncode != 0:
        return False
    r = subprocess.run(["convert", shot, "-format", "%[fx:standard_deviation]", "info:"],
                       capture_output=True, text=True)
    try:
        return float(r.stdout.strip()) > 0.005
    except ValueError:
        return False


def stop(proc):
    pids = tree(proc.pid)
    for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
        if proc.poll() is not None and not any(os.path.exists(f"/proc/{p}") for p in pids):
            break
        for p in pids:
            try:
                os.kill(p, sig)
            except ProcessLookupError:
                pass
        try:
            proc.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            pass
    # The app holds a single-instance name on the bus: the next launch must
    # not find the last one still there.
    deadline = time.time() + 5
    while time.time() < deadline and any(read_stat(p) is not None for p in pids):
        time.sleep(0.1)


def wait_painted(label, proc, title, work):
    """The window's id and a screenshot's path once the window shows its page."""
    deadline = time.time() + 60
    window = None
    while window is None:
        if proc.poll() is not None:
            raise RuntimeError(f"{label} exited with {proc.returncode} before its window showed")
        if time.time() > deadline:
            raise RuntimeError(f"{label}: no window titled {title!r} within 60 s")
        window = visible_window(title)
        if window is None:
            time.sleep(0.2)
    shot = os.path.join(work, f"{label}.png")
    while not painted(window, shot):
        if time.time() > deadline:
            raise RuntimeError(f"{label}: the window stayed blank")
        time.sleep(0.3)
    return window, shot


def measure(label, argv, title, env, settle, work, shot_path):
    log = open(os.path.join(work, f"{label}.log"), "ab")
    proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        _, shot = wait_painted(label, proc, title, work)
        shown_at = time.time()
        time.sleep(settle)

        # Idle: the same processes, and a total that moves less than 0.5% for
        # three samples a second apart (or the last sample after 20 s).
        history = []
        limit = time.time() + 20
        while True:
            s = sample(proc.pid)
            if proc.poll() is not None:
                raise RuntimeError(f"{label} exited with {proc.returncode} while being measured")
            history.append(s)
            recent = history[-3:]
            if len(recent) == 3:
                same_set = len({tuple(sorted(x)) for x in recent}) == 1
                totals = [total_pss(x) for x in recent]
                if same_set and (max(totals) - min(totals)) <= 0.005 * max(totals):
                    break
            if time.time() > limit:
                break
            time.sleep(1)
        final = history[-1]
        details = {pid: top_mappings(pid, 8) for pid in final}
        if shot_path:
            shutil.copyfile(shot, shot_path)
        return final, details, time.time() - shown_at
    finally:
        stop(proc)
        log.close()


# --- idle CPU with running rows -------------------------------------------

def cpu_ticks(pids):
    """{pid: (name, utime + stime in clock ticks)} of the live ones."""
    out = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        out[pid] = (program_name(pid), int(fields[11]) + int(fields[12]))
    return out


def cpu_share(root, seconds):
    """Percent of one core used by the tree over the stretch, and per program."""
    pids = tree(root)
    before = cpu_ticks(pids)
    t0 = time.monotonic()
    time.sleep(seconds)
    after = cpu_ticks(pids)
    took = time.monotonic() - t0
    hz = os.sysconf("SC_CLK_TCK")
    per = {}
    for pid, (name, ticks) in after.items():
        used = ticks - before.get(pid, (name, 0))[1]
        per[name] = per.get(name, 0.0) + used / hz / took * 100
    return sum(per.values()), per


def stored_instances(root):
    db = sqlite3.connect(f"file:{os.path.join(root, 'velmora.db')}?mode=ro", uri=True)
    try:
        return db.execute("SELECT engine, status, pid FROM instances").fetchall()
    finally:
        db.close()


def end_engines(pids):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.time() + 5
        while time.time() < deadline and any(read_stat(p) is not None for p in pids):
            time.sleep(0.1)


def measure_idle_cpu(app, prep, env, settle, seconds, work, shot_path):
    """{"shown": (total, per program), "hidden": (...)} for the app with
    CPU_ROWS running Redis instances."""
    env = dict(env, VELMORA_DATA_DIR=os.path.join(work, "cpu-data"))
    log = open(os.path.join(work, "prep.log"), "ab")
    helper = subprocess.Popen([prep, "--start"] + ["redis"] * CPU_ROWS, env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                              text=True, start_new_session=True)
    engines = []
    try:
        for line in helper.stdout:
            if line.startswith("READY"):
                break
        else:
            raise RuntimeError(f"prep ended with {helper.wait()} before the instances were ready")
        rows = stored_instances(env["VELMORA_DATA_DIR"])
        engines = [pid for _, _, pid in rows if pid > 0]
        if [status for _, status, _ in rows] != ["running"] * CPU_ROWS:
            raise RuntimeError(f"prep left {rows}, want {CPU_ROWS} running instances")

        app_log = open(os.path.join(work, "app-cpu.log"), "ab")
        proc = subprocess.Popen([app], env=env, stdout=app_log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            window, shot = wait_painted("app-cpu", proc, "Velmora", work)
            time.sleep(settle)
            statuses = [status for _, status, _ in stored_instances(env["VELMORA_DATA_DIR"])]
            if statuses != ["running"] * CPU_ROWS:
                raise RuntimeError(f"the app shows {statuses}, want {CPU_ROWS} running rows")
            subprocess.run(["import", "-window", window, shot], capture_output=True)
            if shot_path:
                shutil.copyfile(shot, shot_path)
            shown = cpu_share(proc.pid, seconds)
            subprocess.run(["xdotool", "windowunmap", "--sync", window], capture_output=True)
            time.sleep(settle)
            hidden = cpu_share(proc.pid, seconds)
            return {"shown": shown, "hidden": hidden}
        finally:
            stop(proc)
            app_log.close()
    finally:
        end_engines(engines)
        helper.stdin.close()
        try:
            helper.wait(timeout=10)
        except subprocess.TimeoutExpired:
            helper.kill()
        log.close()


def cpu_lines(cpu, seconds):
    out = [f"Idle CPU with {CPU_ROWS} running Redis rows: the app's whole process tree "
           f"over {seconds:g} s (percent of one core)"]
    for label in ("shown", "hidden"):
        total, per = cpu[label]
        parts = ", ".join(f"{name} {share:.1f}" for name, share in
                          sorted(per.items(), key=lambda kv: -kv[1]) if share >= 0.05)
        out.append(f"  window {label:<7}{total:6.1f} %   ({parts or 'nothing'})")
    verdict = "met" if cpu["shown"][0] < CPU_GOAL else "NOT met"
    out.append(f"goal < {CPU_GOAL:g} % with the window shown: {verdict}")
    return out


# --- report ---------------------------------------------------------------

def mib(kb):
    return f"{kb / MIB:8.1f}"


def per_process_lines(s):
    lines = []
    for pid, (name, pss, rss, private) in sorted(s.items(), key=lambda kv: -kv[1][1]):
        lines.append(f"    {name:<24}{mib(pss)}{mib(rss)}{mib(private)}")
    lines.append(f"    {'total':<24}{mib(total_pss(s))}"
                 f"{mib(sum(v[2] for v in s.values()))}{mib(sum(v[3] for v in s.values()))}")
    return lines


def webkit_version():
    r = subprocess.run(["pkg-config", "--modversion", "webkit2gtk-4.1"],
                       capture_output=True, text=True)
    return r.stdout.strip() or "unknown"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("app")
    p.add_argument("baseline")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--settle", type=float, default=5.0,
                   help="seconds to wait after the page shows before sampling")
    p.add_argument("--out", default="", help="where to write the report as well")
    p.add_argument("--prep", default="",
                   help="the session tests' prep helper: adds the idle CPU with running rows")
    p.add_argument("--cpu-seconds", type=float, default=20.0,
                   help="length of each idle CPU stretch")
    p.add_argument("--cpu-only", action="store_true", help="only the idle CPU measure")
    args = p.parse_args()
    if args.cpu_only and not args.prep:
        p.error("--cpu-only needs --prep")
    if not os.environ.get("VELMORA_IN_XVFB"):
        reexec_under_xvfb()

    app = os.path.abspath(args.app)
    baseline = os.path.abspath(args.baseline)
    work = tempfile.mkdtemp(prefix="velmora-memory.")
    artifacts = os.path.dirname(os.path.abspath(args.out)) if args.out else ""
    if artifacts:
        os.makedirs(artifacts, exist_ok=True)
    try:
        home = os.path.join(work, "home")
        env = dict(os.environ)
        env.update({
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "VELMORA_DATA_DIR": os.path.join(work, "velmora-data"),
            # Port 9 on loopback: the manifest fetch fails at once, and nothing
            # beyond this machine is ever contacted.
            "VELMORA_MANIFEST_URL": "http://127.0.0.1:9/manifest.json",
        })
        os.makedirs(home)

        cpu = None
        if args.prep:
            shot = os.path.join(artifacts, "memory-app-running.png") if artifacts else ""
            cpu = measure_idle_cpu(app, os.path.abspath(args.prep), env, args.settle,
                                   args.cpu_seconds, work, shot)
            for line in cpu_lines(cpu, args.cpu_seconds):
                print(line, flush=True)
        if args.cpu_only:
            return 0

        rows = []
        last = {}
        for n in range(1, args.rounds + 1):
            # Alternate which goes first, so neither always meets a colder machine.
            order = [("app", app, "Velmora"), ("baseline", baseline, "Velmora baseline")]
            if n % 2 == 0:
                order.reverse()
            figures = {}
            for label, exe, title in order:
                shot = (os.path.join(artifacts, f"memory-{label}.png")
                        if artifacts and n == args.rounds else "")
                s, details, took = measure(label, [exe], title, env, args.settle, work, shot)
                figures[label] = s
                last[label] = (s, details)
                print(f"round {n}: {label:<8} {total_pss(s) / MIB:7.1f} MiB PSS in "
                      f"{len(s)} processes ({took:.1f} s after the page showed)", flush=True)
            rows.append((n, total_pss(figures["app"]), total_pss(figures["baseline"])))

        med_app = statistics.median(r[1] for r in rows)
        med_base = statistics.median(r[2] for r in rows)
        ratio = med_app / med_base
        out = []
        out.append("Velmora memory, idle after load: PSS of the whole process tree")
        out.append(f"({datetime.datetime.now().isoformat(timespec='seconds')}, WebKitGTK "
                   f"{webkit_version()}, Xvfb, {args.settle:g} s settle, MiB)")
        out.append("")
        out.append(f"  {'round':<8}{'app':>10}{'baseline':>10}{'ratio':>8}")
        for n, a, b in rows:
            out.append(f"  {n:<8}{a / MIB:10.1f}{b / MIB:10.1f}{a / b:8.2f}")
        out.append(f"  {'median':<8}{med_app / MIB:10.1f}{med_base / MIB:10.1f}{ratio:8.2f}")
        out.append("")
        verdict = "met" if ratio <= GOAL else "NOT met"
        out.append(f"ratio app/baseline {ratio:.2f}; goal <= {GOAL}: {verdict}")
        out.append("")
        if cpu:
            out.extend(cpu_lines(cpu, args.cpu_seconds))
            out.append("")
        out.append(f"Per process, last round ({'PSS':>8}{'RSS':>8}{'private':>8} MiB):")
        for label in ("app", "baseline"):
            out.append(f"  {label}")
            out.extend(per_process_lines(last[label][0]))
        out.append("")
        out.append("Largest mappings by PSS, last round (MiB):")
        for label in ("app", "baseline"):
            s, details = last[label]
            for pid, (name, *_rest) in sorted(s.items(), key=lambda kv: -kv[1][1]):
                out.append(f"  {label}: {name}")
                for mapping, kb in details.get(pid, []):
                    out.append(f"    {kb / MIB:7.1f}  {mapping}")
        report = "\n".join(out) + "\n"
        print()
        print(report, end="")
        if args.out:
            with open(args.out, "w") as f:
                f.write(report)
            print(f"written to {args.out}")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
