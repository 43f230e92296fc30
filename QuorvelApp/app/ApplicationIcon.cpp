#include "app/ApplicationIcon.h"

#include <QString>

// The resource is compiled into a static library: register it explicitly.
static void initApplicationIconResource() { Q_INIT_RESOURCE(appicon); }

namespace quorvel {

QIcon applicationIcon() {
    static const bool registered = (initApplicationIconResource(), true);
    (void)registered;
    return QIcon(QStringLiteral(":/app-icon/quorvel.svg"));
}

} // namespace quorvel
