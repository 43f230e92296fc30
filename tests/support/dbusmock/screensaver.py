'''Screen saver mock: org.freedesktop.ScreenSaver Inhibit/UnInhibit.

Inhibit(application, reason) answers a cookie; UnInhibit(cookie) ends it, and so
does the caller leaving the bus.
ListInhibitions() on the mock interface answers the live ones as
(cookie, application, reason).
Parameter "delay_ms": Inhibit keeps the service busy that long before it
grants and answers (a slow or stuck daemon).
'''

import os
import sys

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bus_holders import answer_late, hold_cookie  # noqa: E402  pylint: disable=wrong-import-position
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
    mock.delay_ms = int(parameters.get('delay_ms', 0))


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='u', sender_keyword='sender')
def Inhibit(self, application, reason, sender=None):
    answer_late(self)
    return hold_cookie(self, sender, (str(application), str(reason)))


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def UnInhibit(self, cookie):
    self.inhibitions.pop(int(cookie), None)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(uss)')
def ListInhibitions(self):
    return dbus.Array([(dbus.UInt32(c), a, r) for c, (a, r) in self.inhibitions.items()], signature='(uss)')
