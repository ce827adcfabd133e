#!/usr/bin/python3
# Connects one Quorix accessory over BlueZ, reads its battery level once, prints the result as one JSON
# line and then stays running as the live connection: a heartbeat keeps the link alive, a monitor watches
# it, and one connection-lost line ends the process. Under BlueZ the link belongs to the system, not
# to this process, so it ends the link itself before it exits: on SIGTERM (the program's stop), and
# when the program is gone (its standard output or error closed, or its parent replaced).
import re
import signal

from ble_prelude import *  # joined in when embedded

BATTERY_LEVEL_CHARACTERISTIC_UUID = "00002a19-0000-1000-8000-00805f9b34fb"
HEARTBEAT_SERVICE_UUID = "00008102-0000-1000-8000-00805f9b34fb"
HEARTBEAT_CHARACTERISTIC_UUID = "00009104-0000-1000-8000-00805f9b34fb"
HEARTBEAT_CHARACTERISTIC_UUID_V3 = "00009112-0000-1000-8000-00805f9b34fb"
HEARTBEAT_CHARACTERISTIC_UUIDS = [HEARTBEAT_CHARACTERISTIC_UUID, HEARTBEAT_CHARACTERISTIC_UUID_V3]
CONNECT_TIMEOUT = 15.0
SERVICE_TIMEOUT = 15.0
HEARTBEAT_INTERVAL = 15.0
HEARTBEAT_PAYLOAD = b"\x01"
MAX_HEARTBEAT_WRITE_FAILURES = 3
MONITOR_INTERVAL = 1.0

GATT_SERVICE = "org.bluez.GattService1"
GATT_CHARACTERISTIC = "org.bluez.GattCharacteristic1"

ADDRESS_PATTERN = re.compile(r"^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$")
# A property call of the monitor must not stall the main loop for long.
PROPERTY_CALL_TIMEOUT = 2.0
PARENT_CHECK_INTERVAL = 1.0

# The running connector's stop, once there is one.
stop_link = None


def reader_gone():
    # Nobody reads us any more: a link left up would outlive the program.
    if stop_link is not None:
        stop_link("output_closed")
    else:
        exit_now(1)


def log(message):
    write_line(sys.stderr, "[macos-ble-helper] " + message)


def write_record(record, encode_failure):
    try:
        line = json.dumps(record, separators=(",", ":"))
    except (TypeError, ValueError):
        log_bare(encode_failure)
        return
    write_line(sys.stdout, line)


def log_bare(text):
    write_line(sys.stderr, text)


def write_line(stream, text):
    try:
        stream.write(text + "\n")
        stream.flush()
    except (OSError, ValueError):
        reader_gone()


def describe(error):
    if error is None:
        return "none"
    if isinstance(error, dbus.exceptions.DBusException):
        return "%s: %s" % (error.get_dbus_name(), error.get_dbus_message())
    return str(error)


class BleConnector(BluezCentral):
    def __init__(self, bus, target_id):
        super().__init__(bus)
        self.target_id = target_id
        self.peripheral = None
        self.address = ""
        self.stopping = False
        self.last_name = None
        self.last_rssi = 0
        self.did_start_flow = False
        self.did_connect = False
        self.is_connected = False
        self.connect_pending = False
        self.did_resolve_services = False
        self.did_output_result = False
        self.did_output_disconnect_event = False
        self.monitor_timer = None
        self.heartbeat_characteristic = None
        self.heartbeat_timer = None
        self.heartbeat_write_failures = 0

    # --- the adapter as the central ---

    def state_timeout(self):
        if not self.did_start_flow:
            self.finish_with_error("bluetooth_state_timeout")
        return False

    def set_state(self, state):
        self.state = state
        log("central_state=%s didOutputResult=%s" % (state, "true" if self.did_output_result else "false"))
        if state == "poweredOn":
            self.start_flow()
        elif state == "poweredOff":
            if self.did_output_result:
                self.output_disconnect_event("bluetooth_off")
            else:
                self.finish_with_error("bluetooth_not_ready")
        elif state == "unauthorized":
            self.finish_with_error("bluetooth_permission_denied")
        elif state == "unsupported":
            self.finish_with_error("bluetooth_unsupported")
        elif state in ("resetting", "unknown"):
            pass
        else:
            self.finish_with_error("bluetooth_unknown_state")

    # --- signals ---

    def removed(self, path, interfaces):
        if path == self.peripheral and DEVICE in interfaces and self.is_connected:
            self.did_disconnect(None)

    def device_changed(self, path, changed):
        if path != self.peripheral:
            super().device_changed(path, changed)
            return
        if "Connected" in changed:
            if bool(changed["Connected"]):
                self.did_connect_peripheral()
            elif self.is_connected:
                self.did_disconnect(None)
        if bool(changed.get("ServicesResolved", False)) and self.is_connected:
            self.discover_services()

    # --- finding the peripheral ---

    def scanning(self):
        return self.did_start_flow and self.peripheral is None

    def start_flow(self):
        if self.did_start_flow:
            return
        self.did_start_flow = True
        if ADDRESS_PATTERN.match(self.target_id):
            wanted = self.target_id.upper()
            for path in sorted(self.objects):
                props = self.objects[path].get(DEVICE)
                if props is not None and self.is_our_device(path) and str(props.get("Address", "")).upper() == wanted:
                    self.connect(path)
                    return
        GLib.timeout_add(int(SCAN_DURATION * 1000), self.scan_timeout)
        try:
            adapter = self.adapter()
            adapter.SetDiscoveryFilter(dbus.Dictionary({"Transport": "le", "DuplicateData": dbus.Boolean(True)},
                                                       signature="sv"))
            adapter.StartDiscovery()
        except dbus.exceptions.DBusException as error:
            if error.get_dbus_name() in ACCESS_ERRORS:
                self.finish_with_error("bluetooth_permission_denied")
            self.finish_with_error("bluetooth_not_ready")
        # Devices that are advertising right now (an RSSI is only known for those).
        for path in sorted(self.objects):
            props = self.objects[path].get(DEVICE)
            if props is not None and self.scanning() and self.is_our_device(path) and "RSSI" in props:
                self.discovery(path, props)

    def stop_scan(self):
        try:
            self.adapter().StopDiscovery()
        except dbus.exceptions.DBusException:
            pass

    def scan_timeout(self):
        if self.peripheral is None:
            self.stop_scan()
            self.finish_with_error("device_not_found")
        return False

    def discovery(self, path, report):
        name = advertised_name(report)
        if name is None:
            name = str(self.device_props(path).get("Name", ""))
        identifier = str(self.device_props(path).get("Address", "")).upper()
        matches = identifier == self.target_id or (
            name.startswith(TARGET_NAME_PREFIX) and (self.target_id == "" or name == self.target_id))
        if not matches:
            return
        self.stop_scan()
        self.last_name = name
        self.last_rssi = int(report.get("RSSI", 0))
        self.connect(path)

    # --- connecting ---

    def identifier(self):
        # Remembered: the device's properties are gone once it has left BlueZ.
        return str(self.device_props(self.peripheral).get("Address", "")).upper() or self.address

    def display_name(self):
        if self.last_name:
            return self.last_name
        name = str(self.device_props(self.peripheral).get("Name", "")) if self.peripheral else ""
        return name if name else "Unknown device"

    def device(self):
        return dbus.Interface(self.bus.get_object(BLUEZ, self.peripheral, introspect=False), DEVICE)

    def connect(self, path):
        if self.peripheral is not None:
            return
        self.peripheral = path
        self.address = self.identifier()
        self.last_name = self.display_name()
        self.connect_pending = True
        self.device().Connect(reply_handler=self.connect_replied, error_handler=self.connect_failed,
                              timeout=CONNECT_TIMEOUT + 30)
        GLib.timeout_add(int(CONNECT_TIMEOUT * 1000), self.connect_timeout)
        GLib.timeout_add(int(SERVICE_TIMEOUT * 1000), self.service_timeout)

    def connect_timeout(self):
        if not self.did_connect:
            try:
                self.device().Disconnect(timeout=PROPERTY_CALL_TIMEOUT)
            except dbus.exceptions.DBusException:
                pass
            self.finish_with_error("connect_timeout")
        return False

    def service_timeout(self):
        if self.did_connect and not self.did_output_result:
            self.output_connected_device(None)
        return False

    def connect_replied(self):
        self.connect_pending = False
        self.did_connect_peripheral()

    def connect_failed(self, error):
        self.connect_pending = False
        if isinstance(error, dbus.exceptions.DBusException) and \
                error.get_dbus_name() == "org.bluez.Error.AlreadyConnected":
            self.did_connect_peripheral()
            return
        if self.did_connect:
            return
        log("did_fail_to_connect identifier=%s error=%s" % (self.identifier(), describe(error)))
        self.finish_with_error("connect_failed: " + describe(error))

    def did_connect_peripheral(self):
        if self.did_connect:
            return
        log("did_connect identifier=" + self.identifier())
        self.did_connect = True
        self.is_connected = True
        self.last_name = self.display_name()
        if bool(self.device_props(self.peripheral).get("ServicesResolved", False)):
            self.discover_services()

    def did_disconnect(self, error):
        self.is_connected = False
        log("did_disconnect identifier=%s didOutputResult=%s error=%s" % (
            self.identifier(), "true" if self.did_output_result else "false", describe(error)))
        if self.did_output_result:
            # BlueZ may drop the link before it reports the adapter off.
            self.output_disconnect_event("bluetooth_off" if self.bluetooth_looks_powered_off()
                                         else "device_disconnected")
        else:
            self.finish_with_error("disconnect_before_connected: " + describe(error))

    # --- services and battery ---

    def discover_services(self):
        if self.did_resolve_services:
            return
        self.did_resolve_services = True
        manager = dbus.Interface(self.bus.get_object(BLUEZ, "/", introspect=False), OBJECT_MANAGER)
        manager.GetManagedObjects(reply_handler=self.got_services,
                                  error_handler=lambda _error: self.output_connected_device(None))

    def got_services(self, objects):
        prefix = self.peripheral + "/"
        services = {}
        characteristics = {}
        for path, interfaces in objects.items():
            path = str(path)
            if not path.startswith(prefix):
                continue
            if GATT_SERVICE in interfaces:
                services[path] = str(interfaces[GATT_SERVICE].get("UUID", "")).lower()
            if GATT_CHARACTERISTIC in interfaces:
                props = interfaces[GATT_CHARACTERISTIC]
                characteristics[path] = (str(props.get("Service", "")), str(props.get("UUID", "")).lower(),
                                         [str(f) for f in props.get("Flags", [])])

        def service_with(uuid):
            return next((p for p in sorted(services) if services[p] == uuid), None)

        def characteristics_of(service):
            return [(p,) + characteristics[p][1:] for p in sorted(characteristics) if characteristics[p][0] == service]

        heartbeat = service_with(HEARTBEAT_SERVICE_UUID)
        if heartbeat is not None:
            self.handle_heartbeat_characteristics(characteristics_of(heartbeat))
        else:
            log("heartbeat_disabled reason=service_not_found")
        battery = service_with(BATTERY_SERVICE_UUID)
        if battery is None:
            self.output_connected_device(None)
            return
        level = next((c for c in characteristics_of(battery) if c[1] == BATTERY_LEVEL_CHARACTERISTIC_UUID), None)
        if level is None or "read" not in level[2]:
            self.output_connected_device(None)
            return
        characteristic = dbus.Interface(self.bus.get_object(BLUEZ, level[0], introspect=False), GATT_CHARACTERISTIC)
        characteristic.ReadValue(dbus.Dictionary({}, signature="sv"), reply_handler=self.battery_value,
                                 error_handler=lambda _error: self.output_connected_device(None))

    def battery_value(self, value):
        data = bytes(bytearray(value))
        level = data[0] if len(data) > 0 and data[0] <= 100 else None
        self.output_connected_device(level)

    def output_connected_device(self, battery):
        if self.peripheral is None:
            self.finish_with_error("missing_peripheral")
        if self.did_output_result:
            return
        self.did_output_result = True
        log("output_connected identifier=%s battery=%s" % (self.identifier(), "nil" if battery is None else battery))
        self.monitor_timer = GLib.timeout_add(int(MONITOR_INTERVAL * 1000), self.monitor)
        self.start_heartbeat_if_ready()
        device = {"id": self.identifier(), "name": self.display_name(), "address": self.identifier(),
                  "rssi": self.last_rssi, "connected": True}
        if battery is not None:
            device["battery"] = battery
        write_record({"ok": True, "device": device}, "encode_connect_result_failed")

    # --- the live connection ---

    def property(self, path, interface, name):
        props = dbus.Interface(self.bus.get_object(BLUEZ, path, introspect=False), PROPERTIES)
        return props.Get(interface, name, timeout=PROPERTY_CALL_TIMEOUT)

    def bluetooth_looks_powered_off(self):
        # Stands for the system report check: the adapter's own Powered property.
        if self.adapter_path is None:
            return False
        try:
            return not bool(self.property(self.adapter_path, ADAPTER, "Powered"))
        except dbus.exceptions.DBusException as error:
            log("system_profiler_failed error=" + describe(error))
            return False

    def peripheral_state(self):
        if self.peripheral is None:
            return "nil"
        try:
            connected = bool(self.property(self.peripheral, DEVICE, "Connected"))
        except dbus.exceptions.DBusException:
            connected = False
        if connected:
            return "connected"
        return "connecting" if self.connect_pending else "disconnected"

    def monitor(self):
        if self.did_output_disconnect_event:
            return False
        system_off = self.bluetooth_looks_powered_off()
        peripheral = self.peripheral_state()
        log("monitor central_state=%s system_bluetooth_off=%s peripheral_state=%s" % (
            self.state, "true" if system_off else "false", peripheral))
        if self.state == "poweredOff" or system_off:
            self.output_disconnect_event("bluetooth_off")
        elif peripheral == "disconnected":
            self.output_disconnect_event("device_disconnected")
        return True

    def output_disconnect_event(self, reason):
        if self.did_output_disconnect_event or self.peripheral is None:
            return
        self.did_output_disconnect_event = True
        for timer in (self.monitor_timer, self.heartbeat_timer):
            if timer is not None:
                GLib.source_remove(timer)
        self.monitor_timer = self.heartbeat_timer = None
        log("output_connection_lost identifier=%s reason=%s" % (self.identifier(), reason))
        write_record({"event": "connection_lost", "device_id": self.identifier(), "name": self.display_name(),
                      "address": self.identifier(), "reason": reason}, "encode_connection_event_failed")
        exit_now(0)

    def stop(self, why):
        # Ends the link this process made or took over, then exits without a connection-lost line.
        if self.stopping:
            return
        self.stopping = True
        self.did_output_disconnect_event = True
        for timer in (self.monitor_timer, self.heartbeat_timer):
            if timer is not None:
                GLib.source_remove(timer)
        self.monitor_timer = self.heartbeat_timer = None
        log("stop reason=%s identifier=%s" % (why, self.identifier() if self.peripheral else ""))
        if self.peripheral is not None:
            try:
                self.device().Disconnect(timeout=PROPERTY_CALL_TIMEOUT)
            except dbus.exceptions.DBusException as error:
                log("disconnect_failed error=" + describe(error))
        elif self.did_start_flow and self.adapter_path is not None:
            self.stop_scan()
        exit_now(0)

    def finish_with_error(self, message):
        log("finish_error message=" + message)
        write_record({"ok": False, "error": message}, "encode_connect_result_failed")
        exit_now(1)

    # --- heartbeat ---

    def handle_heartbeat_characteristics(self, characteristics):
        candidates = []
        for uuid in HEARTBEAT_CHARACTERISTIC_UUIDS:
            found = next((c for c in characteristics if c[1] == uuid), None)
            if found is not None:
                candidates.append(found)
        if not candidates:
            log("heartbeat_disabled reason=characteristic_not_found")
            return
        writable = next((c for c in candidates if "write" in c[2] or "write-without-response" in c[2]), None)
        if writable is None:
            log("heartbeat_disabled reason=characteristic_not_writable candidates=" +
                ",".join(c[1].upper() for c in candidates))
            return
        path, uuid, flags = writable
        with_response = "write" in flags
        self.heartbeat_characteristic = (path, uuid, with_response)
        log("heartbeat_enabled characteristic=%s write_type=%s" % (
            uuid.upper(), "withResponse" if with_response else "withoutResponse"))
        self.start_heartbeat_if_ready()

    def start_heartbeat_if_ready(self):
        if self.heartbeat_timer is not None or not self.did_output_result or self.peripheral is None or \
                self.heartbeat_characteristic is None or not self.is_connected or self.did_output_disconnect_event:
            return
        self.heartbeat_write_failures = 0
        self.write_heartbeat()
        self.heartbeat_timer = GLib.timeout_add(int(HEARTBEAT_INTERVAL * 1000), self.heartbeat_tick)

    def heartbeat_tick(self):
        if self.peripheral is not None and self.heartbeat_characteristic is not None:
            self.write_heartbeat()
        return True

    def write_heartbeat(self):
        if not self.did_output_result or self.did_output_disconnect_event or not self.is_connected:
            return
        path, _uuid, with_response = self.heartbeat_characteristic
        characteristic = dbus.Interface(self.bus.get_object(BLUEZ, path, introspect=False), GATT_CHARACTERISTIC)
        payload = dbus.Array([dbus.Byte(b) for b in HEARTBEAT_PAYLOAD], signature="y")
        write_type = "withResponse" if with_response else "withoutResponse"
        if with_response:
            characteristic.WriteValue(payload, dbus.Dictionary({"type": "request"}, signature="sv"), reply_handler=self.heartbeat_written,
                                      error_handler=self.heartbeat_failed)
        else:
            characteristic.WriteValue(payload, dbus.Dictionary({"type": "command"}, signature="sv"), reply_handler=lambda: None,
                                      error_handler=lambda _error: None)
            self.heartbeat_write_failures = 0
        log("heartbeat_write_sent write_type=" + write_type)

    def heartbeat_written(self):
        self.heartbeat_write_failures = 0
        log("heartbeat_write_ok")

    def heartbeat_failed(self, error):
        self.heartbeat_write_failures += 1
        log("heartbeat_write_failed count=%d error=%s" % (self.heartbeat_write_failures, describe(error)))
        if self.heartbeat_write_failures >= MAX_HEARTBEAT_WRITE_FAILURES:
            self.output_disconnect_event("device_disconnected")


def remove_own_file():
    os.unlink(os.path.abspath(__file__))


def main():
    AT_EXIT.append(remove_own_file)
    if len(sys.argv) < 2:
        write_record({"ok": False, "error": "missing_device_id"}, "encode_connect_result_failed")
        exit_now(1)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    try:
        bus = dbus.SystemBus()
    except dbus.exceptions.DBusException as error:
        name = error.get_dbus_name()
        message = "bluetooth_permission_denied" if name in ACCESS_ERRORS else "bluetooth_unsupported"
        log("finish_error message=" + message)
        write_record({"ok": False, "error": message}, "encode_connect_result_failed")
        exit_now(1)
    global stop_link  # pylint: disable=global-statement
    connector = BleConnector(bus, sys.argv[1])
    stop_link = connector.stop
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, number, lambda: connector.stop("stop_requested") or False)
    # A pipe's write end reports an error once its reader has closed it.
    for stream in (sys.stdout, sys.stderr):
        GLib.io_add_watch(stream.fileno(), GLib.PRIORITY_HIGH, GLib.IOCondition.ERR | GLib.IOCondition.HUP,
                          lambda *_args: connector.stop("output_closed") or False)
    parent = os.getppid()

    def parent_check():
        if os.getppid() != parent:
            connector.stop("parent_gone")
        return True

    GLib.timeout_add(int(PARENT_CHECK_INTERVAL * 1000), parent_check)
    GLib.idle_add(lambda: connector.start() and False)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
