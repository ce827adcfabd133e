# The BlueZ side both Bluetooth scripts share: constants, the adapter as the central, its power state
# and advertised names. The build joins this file into each script in place of its import line, so the
# embedded script runs as one file.
import json
import os
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

TARGET_NAME_PREFIX = "Quorix-"
BATTERY_SERVICE_UUID = "0000180f-0000-1000-8000-00805f9b34fb"
STATE_TIMEOUT = 10.0
SCAN_DURATION = 8.0

BLUEZ = "org.bluez"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
PROPERTIES = "org.freedesktop.DBus.Properties"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"

ACCESS_ERRORS = (
    "org.freedesktop.DBus.Error.AccessDenied",
    "org.bluez.Error.NotAuthorized",
    "org.bluez.Error.NotPermitted",
)


# Steps run just before the process exits, whichever way it ends.
AT_EXIT = []


def exit_now(status):
    # Exits from inside a main-loop callback, where SystemExit would only be reported.
    for step in AT_EXIT:
        try:
            step()
        except Exception:  # pylint: disable=broad-except
            pass
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(status)


def error_state(error):
    name = error.get_dbus_name() if isinstance(error, dbus.exceptions.DBusException) else ""
    return "unauthorized" if name in ACCESS_ERRORS else "unsupported"


def adapter_state(props):
    # BlueZ's power state stands for the central's state; transitions count as resetting.
    if props is None:
        return "unsupported"
    power = props.get("PowerState")
    if power is not None:
        power = str(power)
        if power == "on":
            return "poweredOn"
        if power in ("off", "off-blocked"):
            return "poweredOff"
        if power in ("off-enabling", "on-disabling"):
            return "resetting"
        return "unknown(%s)" % power
    return "poweredOn" if bool(props.get("Powered", False)) else "poweredOff"


def advertised_name(props):
    data = props.get("AdvertisingData") or {}
    for kind in (0x09, 0x08):  # complete, then shortened local name
        value = data.get(dbus.Byte(kind))
        if value is not None:
            return bytes(bytearray(value)).decode("utf-8", "replace")
    return None


class BluezCentral:
    # The first adapter in path order stands for the central; BlueZ's objects are mirrored from its
    # signals. A script supplies set_state, state_timeout, scanning and discovery.

    def __init__(self, bus):
        self.bus = bus
        self.objects = {}
        self.adapter_path = None
        self.state = "unknown"

    def start(self):
        GLib.timeout_add(int(STATE_TIMEOUT * 1000), self.state_timeout)
        self.bus.add_signal_receiver(self.interfaces_added, "InterfacesAdded", OBJECT_MANAGER, BLUEZ)
        self.bus.add_signal_receiver(self.interfaces_removed, "InterfacesRemoved", OBJECT_MANAGER, BLUEZ)
        self.bus.add_signal_receiver(self.properties_changed, "PropertiesChanged", PROPERTIES, BLUEZ,
                                     path_keyword="path")
        manager = dbus.Interface(self.bus.get_object(BLUEZ, "/", introspect=False), OBJECT_MANAGER)
        manager.GetManagedObjects(reply_handler=self.got_objects, error_handler=self.objects_failed)

    def objects_failed(self, error):
        self.set_state(error_state(error))

    def got_objects(self, objects):
        for path, interfaces in objects.items():
            self.objects[str(path)] = {str(k): dict(v) for k, v in interfaces.items()}
        adapters = sorted(p for p, i in self.objects.items() if ADAPTER in i)
        self.adapter_path = adapters[0] if adapters else None
        self.update_state()

    def adapter_props(self):
        if self.adapter_path is None:
            return None
        return self.objects.get(self.adapter_path, {}).get(ADAPTER)

    def device_props(self, path):
        return self.objects.get(path, {}).get(DEVICE, {})

    def adapter(self):
        return dbus.Interface(self.bus.get_object(BLUEZ, self.adapter_path, introspect=False), ADAPTER)

    def update_state(self):
        state = adapter_state(self.adapter_props())
        if state != self.state:
            self.set_state(state)

    def is_our_device(self, path):
        return self.adapter_path is not None and path.startswith(self.adapter_path + "/")

    def interfaces_added(self, path, interfaces):
        path = str(path)
        entry = self.objects.setdefault(path, {})
        for name, props in interfaces.items():
            entry[str(name)] = dict(props)
        if ADAPTER in interfaces and self.adapter_path is None:
            self.adapter_path = path
            self.update_state()
        if DEVICE in interfaces and self.scanning() and self.is_our_device(path):
            self.discovery(path, dict(interfaces[DEVICE]))

    def interfaces_removed(self, path, interfaces):
        path = str(path)
        entry = self.objects.get(path, {})
        for name in interfaces:
            entry.pop(str(name), None)
        if path == self.adapter_path and ADAPTER in interfaces:
            self.adapter_path = None
            self.update_state()
        else:
            self.removed(path, interfaces)

    def removed(self, path, interfaces):
        pass

    def properties_changed(self, interface, changed, _invalidated, path=None):
        path = str(path)
        self.objects.setdefault(path, {}).setdefault(str(interface), {}).update(dict(changed))
        if interface == ADAPTER and path == self.adapter_path:
            if "Powered" in changed or "PowerState" in changed:
                self.update_state()
        elif interface == DEVICE:
            self.device_changed(path, changed)

    def device_changed(self, path, changed):
        # Each advertisement refreshes the signal strength (duplicates are reported).
        if self.scanning() and self.is_our_device(path):
            if "RSSI" in changed or "Name" in changed or "AdvertisingData" in changed:
                self.discovery(path, changed)
