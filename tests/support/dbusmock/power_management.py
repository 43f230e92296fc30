'''freedesktop power management mock: org.freedesktop.PowerManagement.Inhibit,
as KDE Plasma's and XFCE's power managers offer it.

Inhibit(application, reason) answers a cookie; UnInhibit(cookie) ends it, and so
does the caller leaving the bus. ListInhibitions() on the mock interface
answers the live ones as (cookie, application, reason). Parameter "fail": true
makes Inhibit fail.
Parameter "delay_ms": Inhibit keeps the service busy that long before it
grants and answers (a slow or stuck daemon).
Parameter "export_delay_ms": the name is owned that long before the object is
exported, as xfce4-power-manager starts: calls meanwhile fail as calls to an
object that is not there.
'''

import os
import sys

import dbus

from gi.repository import GLib
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bus_holders import answer_late, hold_cookie  # noqa: E402  pylint: disable=wrong-import-position
from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.PowerManagement'
MAIN_OBJ = '/org/freedesktop/PowerManagement/Inhibit'
MAIN_IFACE = 'org.freedesktop.PowerManagement.Inhibit'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.inhibitions = {}
    mock.next_cookie = 1
    mock.fail = bool(parameters.get('fail', False))
    mock.watched = {}
    mock.delay_ms = int(parameters.get('delay_ms', 0))
    export_delay_ms = int(parameters.get('export_delay_ms', 0))
    if export_delay_ms:
        connection = mock.connection
        mock.remove_from_connection()

        def export():
            mock.add_to_connection(connection, MAIN_OBJ)
            return False

        GLib.timeout_add(export_delay_ms, export)


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='u', sender_keyword='sender')
def Inhibit(self, application, reason, sender=None):
    answer_late(self)
    if self.fail:
        raise dbus.exceptions.DBusException('Inhibit refused', name='org.freedesktop.PowerManagement.Error')
    return hold_cookie(self, sender, (str(application), str(reason)))


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def UnInhibit(self, cookie):
    self.inhibitions.pop(int(cookie), None)


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='b')
def HasInhibit(self):
    return bool(self.inhibitions)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(uss)')
def ListInhibitions(self):
    return dbus.Array([(dbus.UInt32(c), a, r) for c, (a, r) in self.inhibitions.items()], signature='(uss)')
