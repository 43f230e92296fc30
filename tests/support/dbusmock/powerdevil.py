'''PowerDevil's own name, org.kde.Solid.PowerManagement, with nothing behind it:
what the portal's KDE backend and ksmserver hand inhibitions to. Its presence
(and a change of its owner) is what the tests need.'''

BUS_NAME = 'org.kde.Solid.PowerManagement'
MAIN_OBJ = '/org/kde/Solid/PowerManagement'
MAIN_IFACE = 'org.kde.Solid.PowerManagement'
SYSTEM_BUS = False


def load(mock, parameters):
    # pylint: disable=unused-argument
    pass
