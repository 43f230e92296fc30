'''PowerDevil's own name, org.kde.Solid.PowerManagement, with nothing behind it,
and the name of its policy agent, org.kde.Solid.PowerManagement.PolicyAgent,
claimed after it as PowerDevil does: what the portal's KDE backend and
ksmserver hand inhibitions to. Their presence (and a change of their owner) is
what the tests need.'''

import dbus
import dbus.service

BUS_NAME = 'org.kde.Solid.PowerManagement'
MAIN_OBJ = '/org/kde/Solid/PowerManagement'
MAIN_IFACE = 'org.kde.Solid.PowerManagement'
SYSTEM_BUS = False
# Claimed once the template is loaded: the mock is up when this is owned too.
ALSO_OWNS = 'org.kde.Solid.PowerManagement.PolicyAgent'


def load(mock, parameters):
    # pylint: disable=unused-argument
    mock.policy_agent = dbus.service.BusName(ALSO_OWNS, mock.connection)
