'''PowerDevil's own name, org.kde.Solid.PowerManagement, with nothing behind it,
and the name of its policy agent, org.kde.Solid.PowerManagement.PolicyAgent,
claimed after it as PowerDevil does: what the portal's KDE backend and
ksmserver hand inhibitions to. Their presence (and a change of their owner) is
what the tests need. Parameter "agent_after_ms": the policy agent's name is
claimed that long after the first name (a PowerDevil still starting).'''

import dbus
import dbus.service
from gi.repository import GLib

BUS_NAME = 'org.kde.Solid.PowerManagement'
MAIN_OBJ = '/org/kde/Solid/PowerManagement'
MAIN_IFACE = 'org.kde.Solid.PowerManagement'
SYSTEM_BUS = False


def load(mock, parameters):
    # pylint: disable=unused-argument
    def claim():
        mock.policy_agent = dbus.service.BusName('org.kde.Solid.PowerManagement.PolicyAgent', mock.connection)
        return False

    delay = int(parameters.get('agent_after_ms', 0))
    if delay:
        GLib.timeout_add(delay, claim)
    else:
        claim()
