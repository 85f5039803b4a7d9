"""Checks the status-bar item over D-Bus, as a tray host sees it.

Run by tray_session_check.sh inside Xvfb and a private D-Bus session.
Usage: tray_session.py DRIVER ICON_PNG WATCHER_TEMPLATE WORK_DIR

Two runs of the driver:
  1. with the icon, a tray host and a notification server: the item, its
     icon file, the menu and its actions, showing and hiding, a second
     Init, notifications, terminate requests and the menu's quit;
  2. without an icon: the text instead of the image, the item's removal,
     then with neither tray host nor notification server, then with both
     slow to answer, where nothing may wait for them, and a terminate request
     once a quit is under way.
"""

import os
import re
import signal
import stat
import subprocess
import sys
import time

import dbus

from session_support import (HINT, ITEM_IFACE, ITEM_PATH, MENU_IFACE, MOCK_IFACE, Failure, bus,
                             check, children, mock_calls, start_mock, stop, wait_until)

DRIVER, ICON, WATCHER_TEMPLATE, WORK_ROOT = sys.argv[1:5]
WORK = WORK_ROOT  # this attempt's folder, set by main()
# How long the slow tray host and notification server take to answer.
HANG = 60


class Driver:
    def __init__(self, tag, *args):
        self.out_path = os.path.join(WORK, f"{tag}.out")
        self.err_path = os.path.join(WORK, f"{tag}.err")
        self.proc = subprocess.Popen([DRIVER, *args], stdin=subprocess.PIPE,
                                     stdout=open(self.out_path, "w"),
                                     stderr=open(self.err_path, "w"), text=True)
        children.append(self.proc)
        self.out_seen = 0

    def out(self):
        with open(self.out_path) as f:
            return f.read().splitlines()

    def log(self):
        """The tray's syslog lines (the driver copies them to standard error)."""
        with open(self.err_path) as f:
            return [l.split(": ", 1)[1] for l in f.read().splitlines() if ": [Velmora] " in l]

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def expect(self, line, limit=30.0):
        """Waits for `line` among the output lines not yet matched; returns
        the lines that came before it."""
        def found():
            if self.proc.poll() is not None and not self.out()[self.out_seen:]:
                raise Failure(f"the driver exited ({self.proc.returncode}) while waiting for "
                              f"{line!r}: {open(self.err_path).read()[-500:]}")
            lines = self.out()
            for i in range(self.out_seen, len(lines)):
                if lines[i] == line:
                    return lines[self.out_seen:i + 1]
            return None
        got = wait_until(found, f"driver line {line!r} (output so far: {self.out()})", limit)
        self.out_seen += len(got)
        return got[:-1]

    def command(self, command):
        self.send(command)
        return self.expect("OK " + command)

    def ping(self, limit=30.0):
        """Proves the main loop is free: the answer comes from the loop."""
        self.send("ping")
        return self.expect("PONG", limit)

    def bus_name(self):
        names = [n for n in bus.list_names() if n.startswith(":")]
        dbus_obj = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                                  "org.freedesktop.DBus")
        for n in names:
            try:
                if dbus_obj.GetConnectionUnixProcessID(n) == self.proc.pid:
                    return n
            except dbus.DBusException:
                pass
        return None

    def warnings(self):
        """GLib's warnings and criticals on standard error."""
        with open(self.err_path) as f:
            return [l for l in f.read().splitlines() if re.search(r"-(WARNING|CRITICAL) \*\*", l)]

    def signal(self, sig):
        self.proc.send_signal(sig)


def item_props(name):
    obj = bus.get_object(name, ITEM_PATH)
    return obj.GetAll(ITEM_IFACE, dbus_interface="org.freedesktop.DBus.Properties")


def item_exported(name):
    try:
        item_props(name)
        return True
    except dbus.DBusException:
        return False


def menu_layout(name, menu_path):
    menu = dbus.Interface(bus.get_object(name, menu_path), MENU_IFACE)
    _, (root_id, _, kids) = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    entries = []
    for kid in kids:
        kid_id, props, _ = kid
        entries.append((int(kid_id), {str(k): v for k, v in props.items()}))
    return entries


def describe(entries):
    """Each entry as its label, or "---" for a separator; hidden entries are
    left out, as a host would."""
    shown = []
    for _, props in entries:
        if props.get("visible", True) is False or props.get("visible", 1) == 0:
            continue
        if props.get("type") == "separator":
            shown.append("---")
        else:
            shown.append(str(props.get("label", "")))
    return shown


def click(name, menu_path, item_id):
    menu = dbus.Interface(bus.get_object(name, menu_path), MENU_IFACE)
    menu.Event(dbus.Int32(item_id), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))


def actions(lines):
    return [l for l in lines if l.startswith(("ACTION ", "ASK", "SHELL "))]


def first_run():
    watcher = start_mock("org.kde.StatusNotifierWatcher", ["--template", WATCHER_TEMPLATE],
                         os.path.join(WORK, "watcher.log"))
    notifier = start_mock("org.freedesktop.Notifications", ["--template", "notification_daemon"],
                          os.path.join(WORK, "notifications.log"))
    icon = open(ICON, "rb").read()
    d = Driver("run1")
    d.expect("READY", 60)
    name = wait_until(d.bus_name, "the driver on the bus")

    # The item registers with the host and stands on the bus, visible, with
    # the icon written to a private folder under the runtime folder.
    registered = wait_until(
        lambda: mock_calls("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "RegisterStatusNotifierItem"), "the item's registration")
    check(registered == [[ITEM_PATH]], f"registrations: {registered}")
    wait_until(lambda: item_exported(name), "the item on the bus")
    wait_until(lambda: item_props(name)["Status"] == "Active", "the item to show")
    props = item_props(name)
    check(props["IconName"] == "velmora-tray", f"icon name {props['IconName']!r}")
    check(props["XAyatanaLabel"] == "", f"label with an icon: {props['XAyatanaLabel']!r}")
    folder = str(props["IconThemePath"])
    runtime = os.environ["XDG_RUNTIME_DIR"]
    check(os.path.dirname(folder) == runtime, f"icon folder {folder} not under {runtime}")
    check(stat.S_IMODE(os.stat(folder).st_mode) == 0o700, "icon folder not private")
    check(open(os.path.join(folder, "velmora-tray.png"), "rb").read() == icon,
          "the icon file differs from the embedded icon")
    check(d.log() == [f"[Velmora] initMacTray called, dataLen={len(icon)}",
                      "[Velmora] setMacTrayVisible: 1"], f"log: {d.log()}")

    # The menu, as a host reads it.
    menu_path = str(props["Menu"])
    entries = menu_layout(name, menu_path)
    check(describe(entries) == ["Show Velmora", "Start All", "Stop All", "---", "Quit Velmora"],
          f"menu: {describe(entries)}")
    for _, p in entries:
        check(p.get("enabled", True) not in (False, 0), f"disabled entry: {p}")
    ids = {str(p.get("label")): i for i, p in entries if p.get("type") != "separator"}
    quit_props = dict(entries)[ids["Quit Velmora"]]
    shortcut = [[str(k) for k in keys] for keys in quit_props.get("shortcut", [])]
    check(shortcut == [["Control", "q"]], f"quit shortcut: {shortcut}")

    # Each entry does what it says, once, and nothing else.
    for label, want in [("Start All", ["ACTION startAll"]), ("Stop All", ["ACTION stopAll"]),
                        ("Show Velmora", ["ACTION show"])]:
        click(name, menu_path, ids[label])
        got = actions(d.ping() + d.ping())
        check(got == want, f"{label}: {got}, want {want}")

    # Hidden and shown through the item's status; any nonzero value shows.
    d.command("visible 0")
    wait_until(lambda: item_props(name)["Status"] == "Passive", "the item to hide")
    d.command("visible 5")
    wait_until(lambda: item_props(name)["Status"] == "Active", "the item to show again")
    d.ping()
    check(d.log()[-2:] == ["[Velmora] setMacTrayVisible: 0", "[Velmora] setMacTrayVisible: 5"],
          f"log: {d.log()}")

    # A second Init leaves the item and its menu as they were.
    d.command("init")
    d.ping()
    check(d.log()[-2:] == [f"[Velmora] initMacTray called, dataLen={len(icon)}",
                           "[Velmora] velMoraStatusItem already exists"], f"log: {d.log()}")
    check(menu_layout(name, menu_path) == entries, "the menu changed after a second Init")
    check(item_props(name)["IconThemePath"] == folder, "the icon changed after a second Init")
    check(len(mock_calls("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "RegisterStatusNotifierItem")) == 1, "a second item was registered")

    # Notifications: queued at once, delivered to the server; a missing text
    # queues nothing.
    d.send("notify")
    d.expect("NOTIFY 1")
    notes = wait_until(lambda: mock_calls("org.freedesktop.Notifications",
                                          "/org/freedesktop/Notifications", "Notify"),
                       "the notification at the server")
    app_name, _, _, summary, body = (str(x) for x in notes[0][:5])
    check((app_name, summary, body) == ("Velmora", "Velmora", HINT),
          f"notification: {(app_name, summary, body)}")
    for command in ["notify-no-title", "notify-no-body"]:
        d.send(command)
        d.expect("NOTIFY 0")
    d.send("notify")
    d.expect("NOTIFY 1")
    wait_until(lambda: len(mock_calls("org.freedesktop.Notifications",
                                      "/org/freedesktop/Notifications", "Notify")) == 2,
               "the second notification")
    time.sleep(0.3)
    count = len(mock_calls("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "Notify"))
    check(count == 2, f"{count} notifications reached the server, want 2")

    # Terminate requests before any quit go through the confirmed quit; the
    # question (here: cancelled) keeps the application running.
    d.command("running 1")
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        d.signal(sig)
        got = actions(d.expect("ASK"))
        check(got == ["ACTION confirmAndQuit"], f"{sig.name}: {got}")
    click(name, menu_path, ids["Quit Velmora"])
    got = actions(d.expect("ASK"))
    check(got == ["ACTION confirmAndQuit"], f"Quit Velmora with instances running: {got}")
    d.ping()
    check(d.proc.poll() is None, "the driver ended after a cancelled quit")
    check("SHELL QuitApp" not in d.out(), "a cancelled quit reached the shell")

    # Nothing running: "Quit Velmora" quits; the shutdown removes the item.
    d.command("running 0")
    click(name, menu_path, ids["Quit Velmora"])
    got = actions(d.expect("SHUTDOWN"))
    check(got == ["ACTION confirmAndQuit", "ACTION quit", "SHELL QuitApp"], f"quit: {got}")
    status = d.proc.wait(10)
    check(status == 0, f"the driver exited {status}")
    check(d.log()[-1] == "[Velmora] cleanupMacTray: status item removed and released",
          f"log: {d.log()}")
    check(not os.path.exists(folder), "the icon folder outlived the item")
    check(d.warnings() == [], f"GLib warnings: {d.warnings()}")
    return watcher, notifier


def second_run(watcher, notifier):
    runtime_before = set(os.listdir(os.environ["XDG_RUNTIME_DIR"]))
    d = Driver("run2", "--no-icon")
    d.expect("READY", 60)
    name = wait_until(d.bus_name, "the driver on the bus")
    # Only once the item has registered is the driver called directly: a call
    # that arrives while its bus connection is still being set up makes GLib
    # complain about it.
    wait_until(lambda: len(mock_calls("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                      "RegisterStatusNotifierItem")) == 2,
               "the second driver's registration")
    wait_until(lambda: item_exported(name), "the item on the bus")
    wait_until(lambda: item_props(name)["XAyatanaLabel"] == "Velmora", "the label")
    props = item_props(name)
    check(props["IconName"] == "", f"icon name without an icon: {props['IconName']!r}")
    check(props["Status"] == "Active", f"status {props['Status']}")
    check(set(os.listdir(os.environ["XDG_RUNTIME_DIR"])) == runtime_before,
          "an icon file without an icon")
    check(d.log()[:1] == ["[Velmora] initMacTray called, dataLen=0"], f"log: {d.log()}")

    # The item goes off the bus; later changes find no item and say nothing;
    # each removal still logs its line.
    d.command("cleanup")
    wait_until(lambda: not item_exported(name), "the item to leave the bus")
    d.command("visible 1")
    d.command("cleanup")
    d.ping()
    check(d.log()[-3:] == ["[Velmora] setMacTrayVisible: 1",
                           "[Velmora] cleanupMacTray: status item removed and released",
                           "[Velmora] cleanupMacTray: status item removed and released"],
          f"log: {d.log()}")

    # No tray host and no notification server: the item is made all the
    # same, and the notification fails on its own thread.
    stop(watcher)
    stop(notifier)
    wait_until(lambda: not bus.name_has_owner("org.freedesktop.Notifications"), "no server")
    d.command("init")
    d.ping()
    check("[Velmora] velMoraStatusItem already exists" not in d.log(),
          "Init after the removal did not make a new item")
    d.send("notify")
    d.expect("NOTIFY 1")
    wait_until(lambda: any(l.startswith("[Velmora] notification not shown: ") for l in d.log()),
               "the failed notification's log line")

    # A tray host and a notification server that take their time to answer:
    # nobody waits for them, not the main loop, not the callers, not the quit.
    started = time.monotonic()
    watcher_log = os.path.join(WORK, "hung-watcher.log")
    start_mock("org.kde.StatusNotifierWatcher",
               ["--template", WATCHER_TEMPLATE, "-p", f'{{"hang": {HANG}}}'], watcher_log)
    server_log = os.path.join(WORK, "hung-notifications.log")
    start_mock("org.freedesktop.Notifications",
               ["org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                "org.freedesktop.Notifications"], server_log)
    server = dbus.Interface(bus.get_object("org.freedesktop.Notifications",
                                           "/org/freedesktop/Notifications"), MOCK_IFACE)
    server.AddMethod("", "GetServerInformation", "", "ssss",
                     'ret = ("slow-notify", "test", "1.0", "1.2")')
    server.AddMethod("", "GetCapabilities", "", "as", 'ret = ["body"]')
    server.AddMethod("", "Notify", "susssasa{sv}i", "u", f"import time; time.sleep({HANG}); ret = 1")
    wait_until(lambda: "RegisterStatusNotifierItem" in open(watcher_log).read(),
               "the item's registration with the slow host")
    d.ping()
    d.send("notify")
    d.expect("NOTIFY 1")
    wait_until(lambda: "Notify" in open(server_log).read(), "the notification at the slow server")
    d.ping()
    d.send("notify")
    d.expect("NOTIFY 1")

    # Once a quit is under way, a terminate request is the shell's quit.
    d.command("mark")
    d.signal(signal.SIGTERM)
    got = actions(d.expect("SHUTDOWN"))
    check(got == ["SHELL QuitApp"], f"terminate while quitting: {got}")
    status = d.proc.wait(30)
    check(status == 0, f"the driver exited {status}")
    took = time.monotonic() - started
    check(took < HANG / 2, f"with slow servers the run took {took:.1f}s of their {HANG}s")
    check(d.warnings() == [], f"GLib warnings: {d.warnings()}")


# libayatana-appindicator 0.5.92 looks for the tray host and for its own bus
# connection at the same time; when the host's answer comes first it uses the
# connection before it has it, says so in exactly this line, and never
# registers. The tray makes the connection beforehand, which leaves that race
# to a badly loaded machine; a run that lost it is tried once more.
LIBRARY_RACE = "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed"


def attempt():
    """One run of all checks; returns None or what failed."""
    try:
        watcher, notifier = first_run()
        print("tray: item, menu, actions, notifications and quit checked")
        second_run(watcher, notifier)
        print("tray: text item, removal, no host, no server, slow ones and terminate checked")
        return None
    except Failure as e:
        return str(e)
    except Exception as e:  # a D-Bus call that failed outright
        return f"{type(e).__name__}: {e}"
    finally:
        for proc in reversed(children):
            stop(proc)
        children.clear()


def report(failed):
    print(f"FAIL: {failed}")
    for tag in ("run1", "run2"):
        for ext in ("out", "err"):
            path = os.path.join(WORK, f"{tag}.{ext}")
            if os.path.exists(path):
                print(f"--- {tag}.{ext}")
                print(open(path).read()[-3000:])


def lost_library_race():
    for tag in ("run1", "run2"):
        path = os.path.join(WORK, f"{tag}.err")
        if os.path.exists(path) and LIBRARY_RACE in open(path).read():
            return True
    return False


def main():
    global WORK
    for number in (1, 2):
        WORK = os.path.join(WORK_ROOT, f"attempt{number}")
        os.makedirs(WORK)
        failed = attempt()
        if failed is None:
            print("tray session checks passed")
            return
        report(failed)
        if number == 1 and lost_library_race():
            print("the indicator library lost its start-up race; trying once more")
            continue
        sys.exit(1)


if __name__ == "__main__":
    main()
