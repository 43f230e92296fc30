'''Desktop portal mock: the Inhibit interface of org.freedesktop.portal.Desktop.

Inhibit(window, flags, options) answers a request handle and records the
inhibition; calling org.freedesktop.portal.Request.Close on that handle ends
it, and so does the caller leaving the bus. ListInhibitions() on the mock interface answers the live ones as
(handle, flags, reason). Parameter "fail": true makes Inhibit fail.
'''

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Inhibit'
SYSTEM_BUS = False
REQUEST_IFACE = 'org.freedesktop.portal.Request'


def load(mock, parameters):
    mock.inhibitions = {}
    mock.next_request = 1
    mock.fail = bool(parameters.get('fail', False))
    mock.watched = {}
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({'version': dbus.UInt32(3)}, signature='sv'))


def _when_gone(mock, sender, drop):
    '''Calls drop() once the unique name sender has left the bus.'''
    if not sender:
        return
    if sender in mock.watched:
        mock.watched[sender].append(drop)
        return
    mock.watched[sender] = [drop]

    def owner_changed(owner):
        if owner == '':
            for fn in mock.watched.pop(sender, []):
                fn()

    mock.connection.watch_name_owner(sender, owner_changed)


@dbus.service.method(MAIN_IFACE, in_signature='sua{sv}', out_signature='o', sender_keyword='sender')
def Inhibit(self, window, flags, options, sender=None):
    # pylint: disable=unused-argument
    if self.fail:
        raise dbus.exceptions.DBusException('Inhibit refused', name='org.freedesktop.portal.Error.Failed')
    path = f'{MAIN_OBJ}/request/mock/quorvel{self.next_request}'
    self.next_request += 1
    reason = str(options.get('reason', ''))
    self.inhibitions[path] = (int(flags), reason)
    main = self

    def close(request):
        main.inhibitions.pop(str(request.__dbus_object_path__), None)

    self.AddObject(path, REQUEST_IFACE, {}, [('Close', '', '', close)])
    _when_gone(self, sender, lambda: self.inhibitions.pop(path, None))
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(ous)')
def ListInhibitions(self):
    return dbus.Array([(dbus.ObjectPath(p), dbus.UInt32(f), r) for p, (f, r) in self.inhibitions.items()],
                      signature='(ous)')
