#!/usr/bin/python3
# Scans for Quorix accessories over BlueZ for a few seconds and prints what it found as one JSON array.
# On failure prints one failure code on standard error and exits with status 1.
from ble_prelude import *  # joined in when embedded


def fail(text):
    sys.stderr.write(text + "\n")
    exit_now(1)


class BleScanner(BluezCentral):
    def __init__(self, bus):
        super().__init__(bus)
        self.discovered = {}
        self.did_start_scan = False

    def state_timeout(self):
        if not self.did_start_scan:
            fail("bluetooth_state_timeout")
        return False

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

    def scanning(self):
        return self.did_start_scan

    def start_scan(self):
        if self.did_start_scan:
            return
        self.did_start_scan = True
        GLib.timeout_add(int(SCAN_DURATION * 1000), self.finish)
        self.retrieve_already_connected_peripherals()
        adapter = self.adapter()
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
        known = self.device_props(path)
        name = advertised_name(report)
        if name is None:
            name = str(known.get("Name", ""))
        if not name.startswith(TARGET_NAME_PREFIX):
            return
        self.upsert(path, name, int(report.get("RSSI", 0)), False)

    def upsert(self, path, name, rssi, connected):
        props = self.device_props(path)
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
            self.adapter().StopDiscovery()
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
