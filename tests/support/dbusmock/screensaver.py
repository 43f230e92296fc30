'''Screen saver mock: org.freedesktop.ScreenSaver Inhibit/UnInhibit.

Inhibit(application, reason) answers a cookie; UnInhibit(cookie) ends it, and so
does the caller leaving the bus.
ListInhibitions() on the mock interface answers the live ones as
(cookie, application, reason).
'''

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.ScreenSaver'
MAIN_OBJ = '/org/freedesktop/ScreenSaver'
MAIN_IFACE = 'org.freedesktop.ScreenSaver'
SYSTEM_BUS = False


def load(mock, parameters):
    # pylint: disable=unused-argument
    mock.inhibitions = {}
    mock.next_cookie = 1
    mock.watched = {}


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


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='u', sender_keyword='sender')
def Inhibit(self, application, reason, sender=None):
    cookie = self.next_cookie
    self.next_cookie += 1
    self.inhibitions[cookie] = (str(application), str(reason))
    _when_gone(self, sender, lambda: self.inhibitions.pop(cookie, None))
    return dbus.UInt32(cookie)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def UnInhibit(self, cookie):
    self.inhibitions.pop(int(cookie), None)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(uss)')
def ListInhibitions(self):
    return dbus.Array([(dbus.UInt32(c), a, r) for c, (a, r) in self.inhibitions.items()], signature='(uss)')
