# dbusmock template: BlueZ 5 from dbusmock's own template, plus what the accessory needs and the stock
# template leaves out: Connect/Disconnect that update the Connected and ServicesResolved properties
# like bluetoothd does, the Battery and heartbeat GATT services, and a few controls for the tests.
# pylint: disable=wildcard-import,unused-wildcard-import
import dbus

from dbusmock import mockobject
from dbusmock.templates.bluez5 import *  # noqa: F401,F403
from dbusmock.templates.bluez5 import load as bluez5_load

GATT_SERVICE_IFACE = 'org.bluez.GattService1'
GATT_CHARACTERISTIC_IFACE = 'org.bluez.GattCharacteristic1'
BATTERY_SERVICE = '0000180f-0000-1000-8000-00805f9b34fb'
BATTERY_LEVEL = '00002a19-0000-1000-8000-00805f9b34fb'
HEARTBEAT_SERVICE = '00008102-0000-1000-8000-00805f9b34fb'
HEARTBEAT_9104 = '00009104-0000-1000-8000-00805f9b34fb'
HEARTBEAT_9112 = '00009112-0000-1000-8000-00805f9b34fb'


def load(mock, parameters):
    bluez5_load(mock, parameters)


def device_path(adapter, address):
    return '/org/bluez/' + adapter + '/dev_' + address.replace(':', '_').upper()


def update(obj, interface, props):
    obj.props.setdefault(interface, {}).update(props)
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [interface, props, []])


def quorix_connect(device):
    mode = getattr(device, 'connect_mode', 'ok')
    if mode == 'fail':
        raise dbus.exceptions.DBusException('Page Timeout', name='org.bluez.Error.Failed')
    device.connected = True
    props = {'Connected': dbus.Boolean(True, variant_level=1)}
    if mode == 'ok':
        props['ServicesResolved'] = dbus.Boolean(True, variant_level=1)
    update(device, DEVICE_IFACE, props)


def quorix_disconnect(device):
    device.connected = False
    update(device, DEVICE_IFACE, {'Connected': dbus.Boolean(False, variant_level=1),
                                  'ServicesResolved': dbus.Boolean(False, variant_level=1)})


def read_value(characteristic, _options):
    return dbus.Array(characteristic.value, signature='y')


def write_value(characteristic, value, options):
    if characteristic.fail_writes > 0:
        characteristic.fail_writes -= 1
        raise dbus.exceptions.DBusException('Write failed', name='org.bluez.Error.Failed')
    characteristic.writes.append((bytes(bytearray(value)).hex(), str(options.get('type', ''))))


def add_gatt_object(mock, path, interface, props, methods):
    mock.AddObject(path, interface, props, methods)
    mockobject.objects['/'].object_manager_emit_added(path)
    return mockobject.objects[path]


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='sssn', out_signature='s')
def AddQuorixDevice(self, adapter, address, name, rssi):
    '''A device as seen advertising: name and signal strength, Connect that really connects.'''
    path = self.AddDevice(adapter, address, name)
    device = mockobject.objects[path]
    device.AddMethods(DEVICE_IFACE, [('Connect', '', '', quorix_connect),
                                     ('Disconnect', '', '', quorix_disconnect)])
    device.connect_mode = 'ok'
    update(device, DEVICE_IFACE, {'RSSI': dbus.Int16(rssi, variant_level=1)})
    return path


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='ssn', out_signature='')
def Advertise(_self, adapter, address, rssi):
    '''One more advertisement of a known device.'''
    update(mockobject.objects[device_path(adapter, address)], DEVICE_IFACE,
           {'RSSI': dbus.Int16(rssi, variant_level=1)})


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='sss', out_signature='')
def SetConnectMode(_self, adapter, address, mode):
    '''ok: connects and resolves services; noservices: connects only; fail: the connect fails.'''
    mockobject.objects[device_path(adapter, address)].connect_mode = mode


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='ssis', out_signature='')
def AddAccessoryGatt(self, adapter, address, battery, heartbeat):
    '''battery: the level byte, -1 for no Battery service, 256 for an empty value.
    heartbeat: "none", "9104", "9112", "both" (writable with response), "both-command" (write without
    response), or "readonly".'''
    dev = device_path(adapter, address)
    uuids = []
    if battery != -1:
        service = add_gatt_object(self, dev + '/service0010', GATT_SERVICE_IFACE, {
            'UUID': dbus.String(BATTERY_SERVICE), 'Primary': dbus.Boolean(True),
            'Device': dbus.ObjectPath(dev)}, [])
        char = add_gatt_object(self, dev + '/service0010/char0011', GATT_CHARACTERISTIC_IFACE, {
            'UUID': dbus.String(BATTERY_LEVEL), 'Service': dbus.ObjectPath(service.path),
            'Flags': dbus.Array(['read', 'notify'], signature='s')},
            [('ReadValue', 'a{sv}', 'ay', read_value)])
        char.value = [] if battery == 256 else [battery]
        uuids.append(BATTERY_SERVICE)
    if heartbeat != 'none':
        service = add_gatt_object(self, dev + '/service0020', GATT_SERVICE_IFACE, {
            'UUID': dbus.String(HEARTBEAT_SERVICE), 'Primary': dbus.Boolean(True),
            'Device': dbus.ObjectPath(dev)}, [])
        flags = {'readonly': ['read'], 'both-command': ['write-without-response']}.get(heartbeat, ['write'])
        wanted = {'9104': [HEARTBEAT_9104], '9112': [HEARTBEAT_9112]}.get(heartbeat, [HEARTBEAT_9104, HEARTBEAT_9112])
        for index, uuid in enumerate(wanted):
            char = add_gatt_object(self, dev + '/service0020/char%04x' % (0x21 + index), GATT_CHARACTERISTIC_IFACE, {
                'UUID': dbus.String(uuid), 'Service': dbus.ObjectPath(service.path),
                'Flags': dbus.Array(flags, signature='s')},
                [('WriteValue', 'aya{sv}', '', write_value)])
            char.writes = []
            char.fail_writes = 0
        uuids.append(HEARTBEAT_SERVICE)
    update(mockobject.objects[dev], DEVICE_IFACE, {'UUIDs': dbus.Array(uuids, signature='s', variant_level=1)})


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='ss', out_signature='s')
def HeartbeatWrites(_self, adapter, address):
    '''"uuid4=value:type,..." for every heartbeat write so far, in characteristic order.'''
    prefix = device_path(adapter, address) + '/service0020/'
    out = []
    for path in sorted(p for p in mockobject.objects if p.startswith(prefix)):
        char = mockobject.objects[path]
        uuid = str(char.props[GATT_CHARACTERISTIC_IFACE]['UUID'])[4:8]
        out.extend('%s=%s:%s' % (uuid, value, kind) for value, kind in char.writes)
    return ','.join(out)


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='ssi', out_signature='')
def FailHeartbeatWrites(_self, adapter, address, count):
    '''The next `count` heartbeat writes fail.'''
    prefix = device_path(adapter, address) + '/service0020/'
    for path in mockobject.objects:
        if path.startswith(prefix) and hasattr(mockobject.objects[path], 'fail_writes'):
            mockobject.objects[path].fail_writes = count


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='sb', out_signature='')
def SetPowered(_self, adapter, powered):
    update(mockobject.objects['/org/bluez/' + adapter], ADAPTER_IFACE,
           {'Powered': dbus.Boolean(powered, variant_level=1)})


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='ss', out_signature='')
def DropDevice(_self, adapter, address):
    '''The device and its GATT objects leave the tree, as when bluetoothd removes it.'''
    dev = device_path(adapter, address)
    manager = mockobject.objects['/']
    for path in sorted((p for p in mockobject.objects if p.startswith(dev + '/')), reverse=True) + [dev]:
        interfaces = list(mockobject.objects[path].props.keys())
        manager.RemoveObject(path)
        manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', [dbus.ObjectPath(path), interfaces])


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='ss', out_signature='')
def SetPowerState(_self, adapter, state):
    '''The adapter's PowerState ("on", "off", "off-enabling", ...), which newer bluetoothd versions offer.'''
    obj = mockobject.objects['/org/bluez/' + adapter]
    update(obj, ADAPTER_IFACE, {'PowerState': dbus.String(state, variant_level=1)})


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='sssn', out_signature='')
def AdvertiseName(_self, adapter, address, local_name, rssi):
    '''An advertisement that carries a complete local name (AD type 0x09).'''
    data = dbus.Dictionary({dbus.Byte(0x09): dbus.Array(local_name.encode(), signature='y')}, signature='yv')
    update(mockobject.objects[device_path(adapter, address)], DEVICE_IFACE,
           {'AdvertisingData': dbus.Dictionary(data, signature='yv', variant_level=1),
            'RSSI': dbus.Int16(rssi, variant_level=1)})
