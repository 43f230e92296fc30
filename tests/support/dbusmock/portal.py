'''Desktop portal mock: the Inhibit interface of org.freedesktop.portal.Desktop.

Inhibit(window, flags, options) answers a request handle named from the
caller's unique name and the handle_token option, as the portal names it, and
the answer comes later as Response(code, {}) on that object, as the portal
sends it: 0 grants (the inhibition is recorded until
org.freedesktop.portal.Request.Close on the handle, or the caller leaving the
bus), 1 (cancelled) and 2 (other failure) grant nothing and remove the request.
ListInhibitions() on the mock interface answers the live ones as (handle,
flags, reason); OpenRequests() how many requests still wait for their answer
(neither answered nor closed), so a test knows when nothing more will come. Parameters: "fail": true makes the Inhibit call itself fail;
"responses": {"<flags>": code} answers code to a request with those flags
(default 0; the gtk backend without gnome-session answers 2 to flag 4);
"response_delay_ms" (default 50) is how long the answer takes.

Parameter "global_shortcuts": true adds org.freedesktop.portal.GlobalShortcuts:
CreateSession and BindShortcuts answer on their request objects with Response
(0, results), as the portal does; Activate(shortcut_id) on the mock interface
emits Activated for every session that bound that shortcut, and
ListBoundShortcuts() answers (session, id, preferred trigger) of each.
Parameter "bind_nothing": true answers BindShortcuts with 0 and an empty
"shortcuts" list, as the KDE backend does on weston.
'''

import os
import sys

import dbus

from gi.repository import GLib
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bus_holders import when_gone  # noqa: E402  pylint: disable=wrong-import-position
from dbusmock import MOCK_IFACE, get_object

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Inhibit'
SYSTEM_BUS = False
REQUEST_IFACE = 'org.freedesktop.portal.Request'
SHORTCUTS_IFACE = 'org.freedesktop.portal.GlobalShortcuts'
SESSION_IFACE = 'org.freedesktop.portal.Session'


def load(mock, parameters):
    mock.inhibitions = {}
    mock.next_request = 1
    mock.fail = bool(parameters.get('fail', False))
    mock.responses = {int(k): int(v) for k, v in dict(parameters.get('responses', {})).items()}
    mock.response_delay_ms = int(parameters.get('response_delay_ms', 50))
    mock.watched = {}
    mock.open_requests = set()
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({'version': dbus.UInt32(3)}, signature='sv'))
    mock.sessions = {}
    mock.global_shortcuts = bool(parameters.get('global_shortcuts', False))
    mock.bind_nothing = bool(parameters.get('bind_nothing', False))
    if mock.global_shortcuts:
        mock.AddProperties(SHORTCUTS_IFACE, dbus.Dictionary({'version': dbus.UInt32(1)}, signature='sv'))


def _offers_shortcuts(mock):
    if not mock.global_shortcuts:
        raise dbus.exceptions.DBusException('No such interface', name='org.freedesktop.DBus.Error.UnknownMethod')


def _request(mock, sender, options, results):
    '''A request object named as the portal names it; answers Response soon after.'''
    token = str(options.get('handle_token', 'quorvel'))
    path = f"{MAIN_OBJ}/request/{sender[1:].replace('.', '_')}/{token}"
    mock.AddObject(path, REQUEST_IFACE, {}, [])

    def respond():
        get_object(path).EmitSignal(REQUEST_IFACE, 'Response', 'ua{sv}', [dbus.UInt32(0), results])
        return False

    GLib.timeout_add(50, respond)
    return dbus.ObjectPath(path)


@dbus.service.method(MAIN_IFACE, in_signature='sua{sv}', out_signature='o', sender_keyword='sender')
def Inhibit(self, window, flags, options, sender=None):
    # pylint: disable=unused-argument
    if self.fail:
        raise dbus.exceptions.DBusException('Inhibit refused', name='org.freedesktop.portal.Error.Failed')
    token = str(options.get('handle_token', f'mock{self.next_request}'))
    self.next_request += 1
    path = f"{MAIN_OBJ}/request/{sender[1:].replace('.', '_')}/{token}"
    reason = str(options.get('reason', ''))
    code = self.responses.get(int(flags), 0)
    main = self
    closed = []

    def close(_request):
        closed.append(True)
        main.open_requests.discard(path)
        main.inhibitions.pop(path, None)
        GLib.idle_add(lambda: main.RemoveObject(path) and False)

    self.AddObject(path, REQUEST_IFACE, {}, [('Close', '', '', close)])

    def respond():
        if closed:
            return False
        main.open_requests.discard(path)
        if code == 0:
            main.inhibitions[path] = (int(flags), reason)
            when_gone(main, sender, lambda: main.inhibitions.pop(path, None))
        get_object(path).EmitSignal(REQUEST_IFACE, 'Response', 'ua{sv}',
                                    [dbus.UInt32(code), dbus.Dictionary({}, signature='sv')])
        if code != 0:
            main.RemoveObject(path)
        return False

    self.open_requests.add(path)
    GLib.timeout_add(self.response_delay_ms, respond)
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='u')
def OpenRequests(self):
    return dbus.UInt32(len(self.open_requests))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(ous)')
def ListInhibitions(self):
    return dbus.Array([(dbus.ObjectPath(p), dbus.UInt32(f), r) for p, (f, r) in self.inhibitions.items()],
                      signature='(ous)')


@dbus.service.method(SHORTCUTS_IFACE, in_signature='a{sv}', out_signature='o', sender_keyword='sender')
def CreateSession(self, options, sender=None):
    _offers_shortcuts(self)
    token = str(options.get('session_handle_token', 'quorvel'))
    session = f"{MAIN_OBJ}/session/{sender[1:].replace('.', '_')}/{token}"
    main = self

    def close(_):
        main.sessions.pop(session, None)

    self.AddObject(session, SESSION_IFACE, {}, [('Close', '', '', close)])
    self.sessions[session] = {}
    return _request(self, sender, options,
                    dbus.Dictionary({'session_handle': dbus.ObjectPath(session)}, signature='sv'))


@dbus.service.method(SHORTCUTS_IFACE, in_signature='oa(sa{sv})sa{sv}', out_signature='o', sender_keyword='sender')
def BindShortcuts(self, session, shortcuts, parent_window, options, sender=None):
    # pylint: disable=unused-argument
    _offers_shortcuts(self)
    bound = self.sessions.setdefault(str(session), {})
    if self.bind_nothing:
        return _request(self, sender, options,
                        dbus.Dictionary({'shortcuts': dbus.Array([], signature='(sa{sv})')}, signature='sv'))
    for (shortcut_id, props) in shortcuts:
        bound[str(shortcut_id)] = str(props.get('preferred_trigger', ''))
    return _request(self, sender, options, dbus.Dictionary({'shortcuts': shortcuts}, signature='sv'))


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def Activate(self, shortcut_id):
    for session, bound in self.sessions.items():
        if shortcut_id in bound:
            self.EmitSignal(SHORTCUTS_IFACE, 'Activated', 'osta{sv}',
                            [dbus.ObjectPath(session), shortcut_id, dbus.UInt64(0), dbus.Dictionary({}, signature='sv')])


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(oss)')
def ListBoundShortcuts(self):
    return dbus.Array([(dbus.ObjectPath(s), i, t) for s, b in self.sessions.items() for i, t in b.items()],
                      signature='(oss)')
