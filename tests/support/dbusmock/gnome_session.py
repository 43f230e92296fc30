'''GNOME session manager mock: Inhibit/Uninhibit of org.gnome.SessionManager.

Inhibit(app_id, toplevel_xid, reason, flags) answers a cookie; Uninhibit(cookie)
ends it, and so does the caller leaving the bus (as gnome-session does). An
empty application id is refused, as gnome-session refuses it.
ListInhibitions() on the mock interface answers the live ones as
(cookie, app_id, reason, flags). Parameter "fail_flags": inhibitions asking
for any of these flag bits are refused.
Parameter "delay_ms": Inhibit keeps the service busy that long before it
grants and answers (a slow or stuck daemon).
'''

import os
import sys

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bus_holders import answer_late, hold_cookie  # noqa: E402  pylint: disable=wrong-import-position
from dbusmock import MOCK_IFACE

BUS_NAME = 'org.gnome.SessionManager'
MAIN_OBJ = '/org/gnome/SessionManager'
MAIN_IFACE = 'org.gnome.SessionManager'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.inhibitions = {}
    mock.next_cookie = 1
    mock.fail_flags = int(parameters.get('fail_flags', 0))
    mock.watched = {}
    mock.delay_ms = int(parameters.get('delay_ms', 0))


@dbus.service.method(MAIN_IFACE, in_signature='susu', out_signature='u', sender_keyword='sender')
def Inhibit(self, app_id, toplevel_xid, reason, flags, sender=None):
    # pylint: disable=unused-argument
    answer_late(self)
    if not app_id:
        raise dbus.exceptions.DBusException('Application ID not specified',
                                            name='org.gnome.SessionManager.GeneralError')
    if int(flags) & self.fail_flags:
        raise dbus.exceptions.DBusException('Inhibit refused', name='org.gnome.SessionManager.GeneralError')
    return hold_cookie(self, sender, (str(app_id), str(reason), int(flags)))


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def Uninhibit(self, cookie):
    if int(cookie) not in self.inhibitions:
        raise dbus.exceptions.DBusException('Unable to uninhibit: Invalid cookie',
                                            name='org.gnome.SessionManager.GeneralError')
    self.inhibitions.pop(int(cookie), None)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='b')
def IsInhibited(self, flags):
    return any(f & int(flags) for (_, _, f) in self.inhibitions.values())


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(ussu)')
def ListInhibitions(self):
    return dbus.Array([(dbus.UInt32(c), a, r, dbus.UInt32(f)) for c, (a, r, f) in self.inhibitions.items()],
                      signature='(ussu)')
