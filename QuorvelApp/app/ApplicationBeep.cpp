/*
 * Binds the notification controller's fallback beep to the toolkit's system beep.
 */
#include "app/ApplicationBeep.h"

#include <QApplication>
#include <memory>

#include "Power/NotificationController.h"

namespace quorvel {

void installApplicationBeep(NotificationController& controller) {
    controller.setBeeper(std::make_shared<platform::FunctionBeeper>([] { QApplication::beep(); }));
}

} // namespace quorvel
