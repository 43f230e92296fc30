'''PowerDevil as Plasma 5.27 runs it: org.freedesktop.PowerManagement.Inhibit,
its own name org.kde.Solid.PowerManagement, and its policy agent
(org.kde.Solid.PowerManagement.PolicyAgent, claimed last) that lists the
inhibitions in force.

Inhibit(application, reason) answers a cookie at once, but the inhibition is
applied later, as PowerDevil applies one about five seconds after: until then
the policy agent's ListInhibitions() (a(ss): application, reason) and
HasInhibition(1) do not show it. ApplyPending() on the mock interface applies
every inhibition still pending now (the five seconds passing, told by the
test); parameter "apply_after_ms" makes the mock apply each by itself that
long after its cookie (for trying by hand). Applying one emits the policy
agent's InhibitionsChanged(added, removed), unless parameter "signal" is
false. UnInhibit(cookie) ends one, and so does the caller leaving the bus.
ListInhibitions() on the mock interface answers every live one, applied or
not, as (cookie, application, reason).
'''

import os
import sys

import dbus
import dbus.service

from gi.repository import GLib
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bus_holders import when_gone  # noqa: E402  pylint: disable=wrong-import-position
from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.PowerManagement'
MAIN_OBJ = '/org/freedesktop/PowerManagement/Inhibit'
MAIN_IFACE = 'org.freedesktop.PowerManagement.Inhibit'
SYSTEM_BUS = False
ALSO_OWNS = 'org.kde.Solid.PowerManagement.PolicyAgent'
AGENT_PATH = '/org/kde/Solid/PowerManagement/PolicyAgent'
INTERRUPT_SESSION = 1


class PolicyAgent(dbus.service.Object):
    '''What lists PowerDevil's inhibitions in force.'''
    # dbusmock looks methods up in these first; this object's are its own.
    methods = {}
    interface = ALSO_OWNS

    def __init__(self, connection, mock):
        super().__init__(connection, AGENT_PATH)
        self.mock = mock

    @dbus.service.method(ALSO_OWNS, in_signature='', out_signature='a(ss)')
    def ListInhibitions(self):
        return dbus.Array([(a, r) for c, (a, r) in self.mock.inhibitions.items() if c in self.mock.applied],
                          signature='(ss)')

    @dbus.service.method(ALSO_OWNS, in_signature='u', out_signature='b')
    def HasInhibition(self, types):
        return bool(int(types) & INTERRUPT_SESSION) and bool(self.mock.applied)

    @dbus.service.signal(ALSO_OWNS, signature='a(ss)as')
    def InhibitionsChanged(self, added, removed):
        pass


def load(mock, parameters):
    mock.inhibitions = {}
    mock.applied = set()
    mock.next_cookie = 1
    mock.watched = {}
    mock.signal = bool(parameters.get('signal', True))
    mock.apply_after_ms = int(parameters.get('apply_after_ms', 0))
    mock.solid = dbus.service.BusName('org.kde.Solid.PowerManagement', mock.connection)
    mock.agent = PolicyAgent(mock.connection, mock)
    mock.agent_name = dbus.service.BusName(ALSO_OWNS, mock.connection)


def apply(mock, cookie):
    if cookie not in mock.inhibitions or cookie in mock.applied:
        return
    mock.applied.add(cookie)
    if mock.signal:
        mock.agent.InhibitionsChanged(dbus.Array([mock.inhibitions[cookie]], signature='(ss)'),
                                      dbus.Array([], signature='s'))


def end(mock, cookie):
    record = mock.inhibitions.pop(cookie, None)
    if record is not None and cookie in mock.applied:
        mock.applied.discard(cookie)
        if mock.signal:
            mock.agent.InhibitionsChanged(dbus.Array([], signature='(ss)'), dbus.Array([record[0]], signature='s'))


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='u', sender_keyword='sender')
def Inhibit(self, application, reason, sender=None):
    cookie = self.next_cookie
    self.next_cookie += 1
    self.inhibitions[cookie] = (str(application), str(reason))
    when_gone(self, sender, lambda: end(self, cookie))
    if self.apply_after_ms:
        GLib.timeout_add(self.apply_after_ms, lambda: apply(self, cookie) and False)
    return dbus.UInt32(cookie)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def UnInhibit(self, cookie):
    end(self, int(cookie))


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='b')
def HasInhibit(self):
    return bool(self.applied)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def ApplyPending(self):
    for cookie in list(self.inhibitions):
        apply(self, cookie)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(uss)')
def ListInhibitions(self):
    return dbus.Array([(dbus.UInt32(c), a, r) for c, (a, r) in self.inhibitions.items()], signature='(uss)')
