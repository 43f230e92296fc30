#pragma once
// Whether the laptop lid is closed, read once per request.
#include <functional>

namespace quorvel::platform {

class ClamshellSource {
public:
    virtual ~ClamshellSource() = default;
    // Reads the lid and hands done true while it is closed, false on machines
    // without a lid. done runs on the calling thread (which runs a Qt event
    // loop): once the system has answered, or before this returns when there
    // is nothing to wait for. Nothing waits meanwhile.
    virtual void readLidClosed(std::function<void(bool closed)> done) = 0;
};

} // namespace quorvel::platform
