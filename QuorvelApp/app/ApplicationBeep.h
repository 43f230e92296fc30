#pragma once
// The chime falls back to the system beep when the sound theme cannot play;
// the core has no GUI library, so the application binds the toolkit's beep.
namespace quorvel {

class NotificationController;

// Makes the controller's fallback beep QApplication::beep().
void installApplicationBeep(NotificationController& controller);

} // namespace quorvel
