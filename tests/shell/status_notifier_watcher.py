'''A StatusNotifierWatcher with a host, for python3-dbusmock.

Loaded with `python3 -m dbusmock --template status_notifier_watcher.py`. It
says a tray host is present, so an AppIndicator registers its item and exports
its menu; the registrations are read back with the mock's GetMethodCalls.
With the parameter {"hang": SECONDS} a registration takes that long to answer
(and the mock answers nothing else meanwhile).
'''

import dbus

BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False


def load(mock, parameters):
    hang = float(parameters.get('hang', 0))
    mock.AddMethods(MAIN_IFACE, [
        ('RegisterStatusNotifierItem', 's', '', f'import time; time.sleep({hang})' if hang else ''),
        ('RegisterStatusNotifierHost', 's', '', ''),
    ])
    mock.AddProperties(MAIN_IFACE, {
        'IsStatusNotifierHostRegistered': dbus.Boolean(True),
        'ProtocolVersion': dbus.Int32(0),
        'RegisteredStatusNotifierItems': dbus.Array([], signature='s'),
    })
