"""Checks the real application through its status-bar menu, as a tray host
sees it, with real instances.

Run by tray_app_check.sh inside Xvfb and a private D-Bus session.
Usage: tray_app_session.py VELMORA PREP WATCHER_TEMPLATE WORK_DIR

The helper PREP serves the local engine distribution and creates the
instances (Redis, and PostgreSQL when not run as root, which PostgreSQL
refuses) before the application starts. Then three runs of the application:
  0. no tray host yet (no StatusNotifierWatcher on the bus): the close button
     minimises the window (the window manager is asked to iconify it) and
     leaves it on screen, with no hint; a terminate request quits (nothing
     runs, so nothing is asked);
  1. the menu's four items; "Start All" starts every instance and "Stop All"
     stops them; the close button hides the window and sends the one-time hint
     once, "Show Velmora" brings the window back; "Quit Velmora" with instances
     running asks first: Escape cancels, Enter quits, with exit status 0 and
     no engine process left, in any of the engines' process groups;
  2. on the next start the data written in run 1 is there; the hint is not
     sent again; a terminate request asks the same question and quits the
     same way.
"""

import ctypes
import os
import signal
import socket
import subprocess
import sys
import time

import dbus

from session_support import (HINT, ITEM_IFACE, ITEM_PATH, MENU_IFACE, Failure, bus, check,
                             children, mock_calls, start_mock, stop, wait_until)

VELMORA, PREP, WATCHER_TEMPLATE, WORK = sys.argv[1:5]
APP_ID = "com.velmora.app"
MENU = ["Show Velmora", "Start All", "Stop All", "---", "Quit Velmora"]
REDIS_KEY = "velmora-tray-check"
REDIS_VALUE = f"kept-{os.getpid()}-{int(time.time())}"
PG_VALUE = f"kept-{os.getpid()}"
# What libayatana-appindicator 0.5.92 says when it lost its start-up race and
# will never register (see tray_session.py): the application is started again.
LIBRARY_RACE = "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed"

started = time.monotonic()


def note(what):
    print(f"[{time.monotonic() - started:5.1f}s] {what}", flush=True)


def registrations():
    return mock_calls("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                      "RegisterStatusNotifierItem")


def notifications():
    return [[str(x) for x in call[:5]] for call in
            mock_calls("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "Notify")]


# ---- the window, through the X server ----

def visible_windows(title):
    run = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                         capture_output=True, text=True)
    return [int(w) for w in run.stdout.split()]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def close_window(window):
    """What a window manager does for the title bar's close button: sends the
    window WM_DELETE_WINDOW (there is no window manager here)."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    check(display, "no X display")
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    check(x.XSendEvent(display, window, 0, 0, ctypes.byref(event)) != 0, "XSendEvent failed")
    x.XFlush(display)
    x.XCloseDisplay(display)


class RootWatcher:
    """Listens on the root window for the ClientMessages that a client sends
    its window manager (there is none here), such as an iconify request."""

    def __init__(self):
        x = self.x = ctypes.cdll.LoadLibrary("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = x.XOpenDisplay(None)
        check(self.display, "no X display")
        x.XSelectInput(self.display, x.XDefaultRootWindow(self.display), 1 << 19)  # SubstructureNotify
        x.XSync(self.display, 0)
        self.change_state = x.XInternAtom(self.display, b"WM_CHANGE_STATE", 0)
        self.seen = []

    def iconify_requests(self):
        """Windows that asked to be iconified so far."""
        event = XEvent()
        while self.x.XPending(self.display):
            self.x.XNextEvent(self.display, ctypes.byref(event))
            c = event.xclient
            if c.type == 33 and c.message_type == self.change_state and c.data[0] == 3:  # IconicState
                self.seen.append(c.window)
        return list(self.seen)

    def close(self):
        self.x.XCloseDisplay(self.display)


def answer_question(key):
    """Waits for the quit question and answers it with a key."""
    dialog = wait_until(lambda: visible_windows("Quit Velmora"), "the quit question")[0]
    subprocess.run(["xdotool", "windowfocus", "--sync", str(dialog)], check=True, timeout=10)
    subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=True, timeout=10)
    wait_until(lambda: not visible_windows("Quit Velmora"), "the question to go away", 10)


# ---- the engines ----

def port_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def engine_processes(engines_root):
    """{pid: process group} of every process whose executable lies under the
    engines folder."""
    found = {}
    root = os.path.realpath(engines_root) + "/"
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{name}/exe").startswith(root):
                found[int(name)] = os.getpgid(int(name))
        except OSError:
            pass
    return found


def members_of(groups):
    """Live processes (not zombies) in any of the given process groups."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            stat = open(f"/proc/{name}/stat").read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z" and int(fields[2]) in groups:
            members.append(int(name))
    return members


def redis(port, *command):
    """One command over the Redis protocol; its reply (None for a nil)."""
    request = f"*{len(command)}\r\n" + "".join(f"${len(c)}\r\n{c}\r\n" for c in command)
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(request.encode())
        reply = s.makefile("rb")
        line = reply.readline().rstrip(b"\r\n")
        if line[:1] != b"$":
            return line.decode()
        length = int(line[1:])
        return None if length < 0 else reply.read(length + 2)[:-2].decode()


def psql(inst, sql):
    bin_dir = os.path.join(inst["folder"], "bin")
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(inst["folder"], "lib"))
    run = subprocess.run([os.path.join(bin_dir, "psql"), "-h", "127.0.0.1", "-p",
                          str(inst["port"]), "-U", "postgres", "-d", "postgres", "-v",
                          "ON_ERROR_STOP=1", "-tAc", sql],
                         capture_output=True, text=True, env=env, timeout=20)
    check(run.returncode == 0, f"psql {sql!r}: {run.stdout}{run.stderr}")
    return run.stdout.strip()


# ---- the application ----

class App:
    def __init__(self, tag):
        self.tag = tag
        self.err_path = os.path.join(WORK, f"{tag}.err")
        self.proc = subprocess.Popen([VELMORA], stdin=subprocess.DEVNULL,
                                     stdout=open(os.path.join(WORK, f"{tag}.out"), "w"),
                                     stderr=open(self.err_path, "w"), start_new_session=True)
        self.menu_path = None
        self.ids = {}

    def err(self):
        with open(self.err_path) as f:
            return f.read()

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        if self.alive():
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def owner(self):
        try:
            return str(bus.get_name_owner(APP_ID))
        except dbus.DBusException:
            return None

    def wait_item(self, registrations_before):
        """Waits for the item's registration, its object and its menu."""
        def registered():
            check(self.alive(), f"the application exited ({self.proc.returncode}): "
                                f"{self.err()[-1500:]}")
            return len(registrations()) > registrations_before
        wait_until(registered, "the item's registration", 20)
        name = wait_until(self.owner, f"{APP_ID} on the bus")
        def item_props():
            try:
                return bus.get_object(name, ITEM_PATH).GetAll(
                    ITEM_IFACE, dbus_interface="org.freedesktop.DBus.Properties")
            except dbus.DBusException:
                return None
        props = wait_until(item_props, "the item on the bus")
        check(props["Status"] == "Active", f"the item's status: {props['Status']}")
        check(props["IconName"] == "velmora-tray", f"icon name {props['IconName']!r}")
        self.name = name
        self.menu_path = str(props["Menu"])
        menu = dbus.Interface(bus.get_object(name, self.menu_path), MENU_IFACE)
        _, (_, _, kids) = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        shown = []
        for kid_id, kid_props, _ in kids:
            p = {str(k): v for k, v in kid_props.items()}
            if p.get("visible", True) in (False, 0):
                continue
            if p.get("type") == "separator":
                shown.append("---")
                continue
            check(p.get("enabled", True) not in (False, 0), f"disabled entry: {p}")
            shown.append(str(p.get("label", "")))
            self.ids[str(p.get("label", ""))] = int(kid_id)
        check(shown == MENU, f"menu: {shown}")

    def click(self, label):
        menu = dbus.Interface(bus.get_object(self.name, self.menu_path), MENU_IFACE)
        menu.Event(dbus.Int32(self.ids[label]), "clicked", dbus.Int32(0, variant_level=1),
                   dbus.UInt32(0))

    def wait_exit(self, limit=20):
        """The exit status, once the application and its web processes (in
        its process group) have ended."""
        try:
            status = self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            raise Failure(f"the application still runs {limit}s after the quit: "
                          f"{self.err()[-1500:]}")
        wait_until(lambda: not members_of({self.proc.pid}),
                   f"the application's other processes to end: {members_of({self.proc.pid})}", 10)
        return status


def start_app(tag):
    """Starts the application and waits for its item and menu; a start that
    lost the indicator library's race is tried once more (nothing runs yet)."""
    for attempt in (1, 2):
        before = len(registrations())
        app = App(f"{tag}-{attempt}")
        children.append(app)
        try:
            app.wait_item(before)
            wait_until(lambda: visible_windows("Velmora"), "the window")
            return app
        except Failure:
            if attempt == 1 and LIBRARY_RACE in app.err():
                note("the indicator library lost its start-up race; starting again")
                app.kill()
                continue
            raise


def start_all(app, instances, engines_root):
    app.click("Start All")
    for inst in instances:
        wait_until(lambda: port_answers(inst["port"]), f"{inst['engine']} to answer", 30)
    if any(i["engine"] == "postgresql" for i in instances):
        pg = next(i for i in instances if i["engine"] == "postgresql")
        wait_until(lambda: subprocess.run(
            [os.path.join(pg["folder"], "bin", "pg_isready"), "-h", "127.0.0.1", "-p",
             str(pg["port"])], capture_output=True,
            env=dict(os.environ, LD_LIBRARY_PATH=os.path.join(pg["folder"], "lib"))).returncode == 0,
            "PostgreSQL to accept connections")
    procs = engine_processes(engines_root)
    groups = set(procs.values())
    check(len(groups) >= len(instances), f"engine process groups {groups} for {len(instances)}")
    check(os.getpgid(0) not in groups and app.proc.pid not in groups,
          "an engine runs in the application's or the test's process group")
    return procs


def check_all_gone(procs, instances, engines_root, what):
    groups = set(procs.values())
    wait_until(lambda: not members_of(groups) and not engine_processes(engines_root),
               f"every engine process to end {what}: left {members_of(groups)}", 10)
    for inst in instances:
        check(not port_answers(inst["port"]), f"{inst['engine']} still answers {what}")


def run_without_host():
    start_mock("org.freedesktop.Notifications", ["--template", "notification_daemon"],
               os.path.join(WORK, "notifications.log"))
    check(not bus.name_has_owner("org.kde.StatusNotifierWatcher"), "a tray host is already there")
    app = App("run0")
    children.append(app)
    window = wait_until(lambda: app.alive() and visible_windows("Velmora"), "the window")[0]
    watcher = RootWatcher()
    try:
        close_window(window)
        wait_until(lambda: window in watcher.iconify_requests(),
                   "the close button to ask for the window to be iconified", 10)
    finally:
        watcher.close()
    # The close has been handled (the iconify request is its last step); a
    # hide would have come before it.
    check(visible_windows("Velmora") == [window], "the window went off screen without a tray host")
    check(app.alive(), "the application ended when its window was closed")
    check(notifications() == [], f"notifications without a tray host: {notifications()}")
    note("run 0: without a tray host the close minimises the window, with no hint")
    app.proc.send_signal(signal.SIGTERM)
    status = app.wait_exit()
    check(status == 0, f"the application exited {status} after SIGTERM: {app.err()[-1500:]}")
    note("run 0: SIGTERM with nothing running quit with 0")


def first_run(instances, engines_root):
    start_mock("org.kde.StatusNotifierWatcher", ["--template", WATCHER_TEMPLATE],
               os.path.join(WORK, "watcher.log"))
    app = start_app("run1")
    note("run 1: the item and its menu")

    procs = start_all(app, instances, engines_root)
    note(f"run 1: Start All started {len(instances)} instances, engine pids {sorted(procs)}")
    for inst in instances:
        if inst["engine"] == "redis":
            check(redis(inst["port"], "SET", REDIS_KEY, REDIS_VALUE) == "+OK", "redis SET")
            # The engine stops without saving; the data kept is what was saved.
            check(redis(inst["port"], "SAVE") == "+OK", "redis SAVE")
        elif inst["engine"] == "postgresql":
            psql(inst, f"create table kept (v text); insert into kept values ('{PG_VALUE}')")

    app.click("Stop All")
    check_all_gone(procs, instances, engines_root, "after Stop All")
    check(app.alive(), "the application ended with Stop All")
    note("run 1: Stop All stopped them")

    # The close button hides the window to the menu bar, with the hint once.
    window = visible_windows("Velmora")[0]
    close_window(window)
    wait_until(lambda: not visible_windows("Velmora"), "the window to hide")
    notes = wait_until(notifications, "the hint at the notification server", 10)
    check([[n[0], n[3], n[4]] for n in notes] == [["Velmora", "Velmora", HINT]],
          f"notifications: {notes}")
    check(app.alive(), "the application ended when its window was closed")
    app.click("Show Velmora")
    window = wait_until(lambda: visible_windows("Velmora"), "Show Velmora to show the window")[0]
    close_window(window)
    wait_until(lambda: not visible_windows("Velmora"), "the window to hide again")
    time.sleep(0.5)
    check(len(notifications()) == 1, f"notifications after the second close: {notifications()}")
    note("run 1: closing hides the window; the hint was sent once")

    # "Quit Velmora" with instances running asks first, over the window.
    procs = start_all(app, instances, engines_root)
    app.click("Quit Velmora")
    wait_until(lambda: visible_windows("Velmora"), "the window before the question")
    answer_question("Escape")
    time.sleep(0.3)
    check(app.alive(), "the application ended after a cancelled quit")
    for inst in instances:
        check(port_answers(inst["port"]), f"{inst['engine']} stopped after a cancelled quit")
    app.click("Quit Velmora")
    answer_question("Return")
    status = app.wait_exit()
    check(status == 0, f"the application exited {status}: {app.err()[-1500:]}")
    check_all_gone(procs, instances, engines_root, "after the quit")
    check("ERROR: instance " not in app.err() and "WARN: shutdown" not in app.err(),
          f"the shutdown reported failures: {app.err()[-1500:]}")
    check("not delivered" not in app.err(),
          f"an event failed to reach the page: {app.err()[-1500:]}")
    note(f"run 1: Quit Velmora quit with 0; engine pids {sorted(procs)} and their groups gone")


def second_run(instances, engines_root):
    app = start_app("run2")
    note("run 2: the item and its menu")
    procs = start_all(app, instances, engines_root)
    for inst in instances:
        if inst["engine"] == "redis":
            got = redis(inst["port"], "GET", REDIS_KEY)
            check(got == REDIS_VALUE, f"redis {REDIS_KEY}: {got!r}, want {REDIS_VALUE!r}")
        elif inst["engine"] == "postgresql":
            got = psql(inst, "select v from kept")
            check(got == PG_VALUE, f"PostgreSQL table kept: {got!r}, want {PG_VALUE!r}")
    note("run 2: the data written in run 1 is intact")

    # The hint was recorded as given: this close sends nothing.
    close_window(visible_windows("Velmora")[0])
    wait_until(lambda: not visible_windows("Velmora"), "the window to hide")
    time.sleep(0.5)
    check(len(notifications()) == 1, f"notifications in run 2: {notifications()}")

    # A terminate request goes through the same question.
    app.proc.send_signal(signal.SIGTERM)
    answer_question("Return")
    status = app.wait_exit()
    check(status == 0, f"the application exited {status} after SIGTERM: {app.err()[-1500:]}")
    check_all_gone(procs, instances, engines_root, "after SIGTERM")
    note("run 2: SIGTERM asked, quit with 0, every engine gone")


def main():
    engines = ["redis"] + (["postgresql"] if os.geteuid() != 0 else [])
    if os.geteuid() == 0:
        note("running as root: PostgreSQL refuses root, so Redis only")
    prep = subprocess.Popen([PREP, *engines], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=open(os.path.join(WORK, "prep.err"), "w"), text=True)
    instances, root, manifest = [], None, None
    engines_root = None
    failed = None
    try:
        for line in prep.stdout:
            word, _, rest = line.strip().partition(" ")
            if word == "MANIFEST":
                manifest = rest
            elif word == "ROOT":
                root = rest
            elif word == "INSTANCE":
                iid, engine, port, folder = rest.split(" ")
                instances.append({"id": iid, "engine": engine, "port": int(port),
                                  "folder": folder})
            elif word == "READY":
                break
        check(len(instances) == len(engines),
              f"the helper made {len(instances)} instances: "
              f"{open(os.path.join(WORK, 'prep.err')).read()[-1500:]}")
        os.environ["VELMORA_MANIFEST_URL"] = manifest
        engines_root = os.path.join(root, "engines")
        note(f"instances ready: {[(i['engine'], i['port']) for i in instances]}")
        run_without_host()
        first_run(instances, engines_root)
        second_run(instances, engines_root)
    except Failure as e:
        failed = str(e)
    except Exception as e:  # a D-Bus call or a tool that failed outright
        failed = f"{type(e).__name__}: {e}"
    finally:
        for child in reversed(children):
            if isinstance(child, App):
                child.kill()
            else:
                stop(child)
        if engines_root:
            for pid, group in engine_processes(engines_root).items():
                for target in (lambda: os.killpg(group, signal.SIGKILL),
                               lambda: os.kill(pid, signal.SIGKILL)):
                    try:
                        target()
                    except OSError:
                        pass
        prep.stdin.close()
        prep.wait(10)
    if failed is not None:
        print(f"FAIL: {failed}")
        for name in sorted(os.listdir(WORK)):
            if name.endswith((".err", ".out")) and not os.path.isdir(os.path.join(WORK, name)):
                print(f"--- {name}")
                print(open(os.path.join(WORK, name)).read()[-3000:])
        sys.exit(1)
    note("tray application session checks passed")


if __name__ == "__main__":
    main()
