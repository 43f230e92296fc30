#pragma once
// The system's thermal pressure as one of four levels, with a change notification.
#include <functional>

#include "Platform/PowerSourceSnapshot.h"

namespace quorvel::platform {

class ThermalSource {
public:
    virtual ~ThermalSource() = default;
    virtual SystemThermalState currentState() = 0;
    // Notifies, on the thread that called this, when the state may have changed.
    virtual void startNotifications(std::function<void()> onChange) = 0;
    virtual void stopNotifications() = 0;
};

} // namespace quorvel::platform
