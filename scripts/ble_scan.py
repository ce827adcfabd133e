#!/usr/bin/python3
# Scans for Quorix accessories over BlueZ for a few seconds and prints what it found as one JSON array.
# On failure prints one failure code on standard error and exits with status 1.
import json
import os
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

TARGET_NAME_PREFIX = "Quorix-"
SCAN_DURATION = 8.0
STATE_TIMEOUT = 10.0
BATTERY_SERVICE_UUID = "0000180f-0000-1000-8000-00805f9b34fb"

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
ABSENT_ERRORS = (
    "org.freedesktop.DBus.Error.ServiceUnknown",
    "org.freedesktop.DBus.Error.NameHasNoOwner",
    "org.freedesktop.DBus.Error.FileNotFound",
    "org.freedesktop.DBus.Error.NoServer",
    "org.freedesktop.DBus.Error.UnknownObject",
    "org.freedesktop.DBus.Error.UnknownMethod",
)


def exit_now(status):
    # Exits from inside a main-loop callback, where SystemExit would only be reported.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)


def fail(text):
    sys.stderr.write(text + "\n")
    exit_now(1)


def error_state(error):
    name = error.get_dbus_name() if isinstance(error, dbus.exceptions.DBusException) else ""
    if name in ACCESS_ERRORS:
        return "unauthorized"
    return "unsupported"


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
        return "other"
    return "poweredOn" if bool(props.get("Powered", False)) else "poweredOff"


def advertised_name(props):
    data = props.get("AdvertisingData") or {}
    for kind in (0x09, 0x08):  # complete, then shortened local name
        value = data.get(dbus.Byte(kind))
        if value is not None:
            return bytes(bytearray(value)).decode("utf-8", "replace")
    return None


class BleScanner:
    def __init__(self, bus):
        self.bus = bus
        self.adapter_path = None
        self.objects = {}
        self.discovered = {}
        self.did_start_scan = False
        self.state = "unknown"

    def start(self):
        GLib.timeout_add(int(STATE_TIMEOUT * 1000), self.state_timeout)
        self.bus.add_signal_receiver(self.interfaces_added, "InterfacesAdded", OBJECT_MANAGER, BLUEZ)
        self.bus.add_signal_receiver(self.interfaces_removed, "InterfacesRemoved", OBJECT_MANAGER, BLUEZ)
        self.bus.add_signal_receiver(self.properties_changed, "PropertiesChanged", PROPERTIES, BLUEZ,
                                     path_keyword="path")
        manager = dbus.Interface(self.bus.get_object(BLUEZ, "/", introspect=False), OBJECT_MANAGER)
        manager.GetManagedObjects(reply_handler=self.got_objects, error_handler=self.objects_failed)

    def state_timeout(self):
        if not self.did_start_scan:
            fail("bluetooth_state_timeout")
        return False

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

    def update_state(self):
        self.set_state(adapter_state(self.adapter_props()))

    def set_state(self, state):
        self.state = state
        if state == "poweredOn":
            self.start_scan()
        elif state == "poweredOff":
            fail("bluetooth_not_ready")
        elif state == "unauthorized":
            fail("bluetooth_permission_denied")
        elif state == "unsupported":
            fail("bluetooth_unsupported")
        elif state in ("resetting", "unknown"):
            pass
        else:
            fail("bluetooth_unknown_state")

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
        if DEVICE in interfaces and self.did_start_scan and self.is_our_device(path):
            self.discovery(path, dict(interfaces[DEVICE]))

    def interfaces_removed(self, path, interfaces):
        path = str(path)
        entry = self.objects.get(path, {})
        for name in interfaces:
            entry.pop(str(name), None)
        if path == self.adapter_path and ADAPTER in interfaces:
            self.adapter_path = None
            self.update_state()

    def properties_changed(self, interface, changed, _invalidated, path=None):
        path = str(path)
        props = self.objects.setdefault(path, {}).setdefault(str(interface), {})
        props.update(dict(changed))
        if interface == ADAPTER and path == self.adapter_path:
            if "Powered" in changed or "PowerState" in changed:
                self.update_state()
        elif interface == DEVICE and self.did_start_scan and self.is_our_device(path):
            # Each advertisement refreshes the signal strength (duplicates are reported).
            if "RSSI" in changed or "Name" in changed or "AdvertisingData" in changed:
                self.discovery(path, changed)

    def start_scan(self):
        if self.did_start_scan:
            return
        self.did_start_scan = True
        GLib.timeout_add(int(SCAN_DURATION * 1000), self.finish)
        self.retrieve_already_connected_peripherals()
        adapter = dbus.Interface(self.bus.get_object(BLUEZ, self.adapter_path, introspect=False), ADAPTER)
        try:
            adapter.SetDiscoveryFilter(dbus.Dictionary({"Transport": "le", "DuplicateData": dbus.Boolean(True)},
                                                       signature="sv"))
            adapter.StartDiscovery()
        except dbus.exceptions.DBusException as error:
            if error.get_dbus_name() in ACCESS_ERRORS:
                fail("bluetooth_permission_denied")
            fail("bluetooth_not_ready")
        # Devices that are advertising right now (an RSSI is only known for those).
        for path, interfaces in list(self.objects.items()):
            props = interfaces.get(DEVICE)
            if props is not None and self.is_our_device(path) and "RSSI" in props:
                self.discovery(path, props)

    def retrieve_already_connected_peripherals(self):
        for path, interfaces in self.objects.items():
            props = interfaces.get(DEVICE)
            if props is None or not self.is_our_device(path) or not bool(props.get("Connected", False)):
                continue
            uuids = [str(u).lower() for u in props.get("UUIDs", [])]
            if BATTERY_SERVICE_UUID not in uuids:
                continue
            name = str(props.get("Name", ""))
            if name and name.startswith(TARGET_NAME_PREFIX):
                self.upsert(path, name, 0, True)

    def discovery(self, path, report):
        known = self.objects.get(path, {}).get(DEVICE, {})
        name = advertised_name(report)
        if name is None:
            name = str(known.get("Name", ""))
        if not name.startswith(TARGET_NAME_PREFIX):
            return
        self.upsert(path, name, int(report.get("RSSI", 0)), False)

    def upsert(self, path, name, rssi, connected):
        props = self.objects.get(path, {}).get(DEVICE, {})
        identifier = str(props.get("Address", "")).upper()
        previous = self.discovered.get(path)
        info = {
            "id": identifier,
            "name": name or (previous["name"] if previous else ""),
            "address": identifier,
            "rssi": rssi if rssi != 0 else (previous["rssi"] if previous else 0),
            "connected": connected or bool(previous and previous["connected"])
            or bool(props.get("Connected", False)),
        }
        self.discovered[path] = info

    def finish(self):
        try:
            adapter = dbus.Interface(self.bus.get_object(BLUEZ, self.adapter_path, introspect=False), ADAPTER)
            adapter.StopDiscovery()
        except dbus.exceptions.DBusException:
            pass
        devices = sorted(self.discovered.values(), key=lambda d: (-d["rssi"], d["name"]))
        try:
            line = json.dumps(devices, separators=(",", ":"))
        except (TypeError, ValueError):
            fail("encode_scan_result_failed")
        sys.stdout.write(line + "\n")
        exit_now(0)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    try:
        bus = dbus.SystemBus()
    except dbus.exceptions.DBusException as error:
        fail("bluetooth_permission_denied" if error_state(error) == "unauthorized" else "bluetooth_unsupported")
    loop = GLib.MainLoop()
    scanner = BleScanner(bus)
    GLib.idle_add(lambda: scanner.start() and False)
    loop.run()


if __name__ == "__main__":
    main()
