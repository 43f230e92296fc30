'''Shared by the inhibitor mocks: forget what a caller holds once it leaves the bus,
as the real services do.'''

import time

import dbus


def when_gone(mock, sender, drop):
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


def hold_cookie(mock, sender, record):
    '''Keeps record in mock.inhibitions under the next cookie until it is
    released or sender leaves the bus; answers the cookie.'''
    cookie = mock.next_cookie
    mock.next_cookie += 1
    mock.inhibitions[cookie] = record
    when_gone(mock, sender, lambda: mock.inhibitions.pop(cookie, None))
    return dbus.UInt32(cookie)


def answer_late(mock):
    '''A slow daemon: Inhibit keeps the service busy for the "delay_ms"
    parameter before it grants (and answers); nothing else is served meanwhile.'''
    if mock.delay_ms:
        time.sleep(mock.delay_ms / 1000.0)
