#pragma once
// The application's icon (the same drawing the install puts in the icon
// theme), for every window and dialog the application opens.
#include <QIcon>

namespace quorvel {

QIcon applicationIcon();

} // namespace quorvel
