'''Notification server mock whose pace the test sets.

org.freedesktop.Notifications as a server shows it: Notify(app, replaces_id,
icon, summary, body, actions, hints, timeout) shows a bubble and answers its
id (replaces_id when that bubble is still shown, else a new one);
CloseNotification(id) takes a bubble away (NotificationClosed(id, 3));
GetServerInformation and GetCapabilities answer at once.

Notify calls are served one at a time, in the order they came, as a server
with one thread does: each is shown and answered "answer_delay_ms" (parameter,
default 0) after the one before it was, or after it came. On the mock
interface:
  HoldAnswers(true) stops serving (as a server that is stopped: what comes
  meanwhile waits, unanswered and not shown); HoldAnswers(false) serves again.
  Waiting() how many Notify calls wait for their answer.
  Notices() every Notify call in the order it came: (replaces_id, summary,
  answered id, or 0 while it waits).
  Bubbles() the bubbles shown now: (id, summary), oldest first.
  Closed() the ids CloseNotification was called with, in order.
'''

import dbus

from gi.repository import GLib
from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.Notifications'
MAIN_OBJ = '/org/freedesktop/Notifications'
MAIN_IFACE = 'org.freedesktop.Notifications'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.answer_delay_ms = int(parameters.get('answer_delay_ms', 0))
    mock.held = False
    mock.next_id = 1
    mock.queue = []        # (index in notices, replaces, summary, reply)
    mock.notices = []      # [replaces, summary, answered id]
    mock.bubbles = {}      # id -> summary, in the order shown
    mock.closed = []
    mock.serving = False   # a timer to serve the next call is set


def _serve_next(mock):
    mock.serving = False
    if mock.held or not mock.queue:
        return False
    index, replaces, summary, reply = mock.queue.pop(0)
    if replaces and replaces in mock.bubbles:
        nid = replaces
    else:
        nid = mock.next_id
        mock.next_id += 1
    mock.bubbles[nid] = summary
    mock.notices[index][2] = nid
    reply(dbus.UInt32(nid))
    _schedule(mock)
    return False


def _schedule(mock):
    if mock.serving or mock.held or not mock.queue:
        return
    mock.serving = True
    GLib.timeout_add(mock.answer_delay_ms, lambda: _serve_next(mock))


@dbus.service.method(MAIN_IFACE, in_signature='susssasa{sv}i', out_signature='u',
                     async_callbacks=('reply', 'error'))
def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout, reply=None, error=None):
    # pylint: disable=unused-argument,too-many-arguments
    self.notices.append([int(replaces_id), str(summary), 0])
    self.queue.append((len(self.notices) - 1, int(replaces_id), str(summary), reply))
    _schedule(self)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def CloseNotification(self, nid):
    self.closed.append(int(nid))
    if int(nid) in self.bubbles:
        del self.bubbles[int(nid)]
        self.EmitSignal(MAIN_IFACE, 'NotificationClosed', 'uu', [dbus.UInt32(nid), dbus.UInt32(3)])


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='ssss')
def GetServerInformation(self):
    return ('mock-notifications', 'test vendor', '1.0', '1.2')


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='as')
def GetCapabilities(self):
    return dbus.Array(['body'], signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def HoldAnswers(self, held):
    self.held = bool(held)
    _schedule(self)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='u')
def Waiting(self):
    return dbus.UInt32(len(self.queue))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(usu)')
def Notices(self):
    return dbus.Array([(dbus.UInt32(r), s, dbus.UInt32(n)) for r, s, n in self.notices], signature='(usu)')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(us)')
def Bubbles(self):
    return dbus.Array([(dbus.UInt32(i), s) for i, s in self.bubbles.items()], signature='(us)')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='au')
def Closed(self):
    return dbus.Array([dbus.UInt32(i) for i in self.closed], signature='u')
