"""What the status-bar session checks share: the private session bus, the
python3-dbusmock stand-ins, and waiting with a deadline."""

import subprocess
import time

import dbus

PYTHON = "/usr/bin/python3"
ITEM_PATH = "/org/ayatana/NotificationItem/velmora"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
MOCK_IFACE = "org.freedesktop.DBus.Mock"
HINT = "Velmora is still running in the background. You can reopen it from the menu bar."

bus = dbus.SessionBus()
children = []  # processes to stop at the end, last first


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_until(test, what, limit=30.0):
    deadline = time.monotonic() + limit
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.05)


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_mock(name, args, log):
    proc = subprocess.Popen([PYTHON, "-m", "dbusmock", *args, "-l", log],
                            stdout=subprocess.DEVNULL, stderr=open(log + ".err", "w"))
    children.append(proc)
    wait_until(lambda: bus.name_has_owner(name), f"{name} on the bus")
    return proc


def mock_calls(name, path, method):
    mock = dbus.Interface(bus.get_object(name, path), MOCK_IFACE)
    return [list(args) for _, args in mock.GetMethodCalls(method)]
