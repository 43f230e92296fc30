#pragma once
// Whether the laptop lid is closed, read once per call.
namespace quorvel::platform {

class ClamshellSource {
public:
    virtual ~ClamshellSource() = default;
    // True while the lid is closed; false on machines without a lid.
    virtual bool isLidClosed() = 0;
};

} // namespace quorvel::platform
