// The logging half of the write policy (Qt logging lives in QuorvelCore).
#include "Foundation/Log.h"
#include "Foundation/QuorvelWritePolicy.h"

namespace quorvel {

bool QuorvelWritePolicy::mayWrite(const std::string& path, AgentEntries agentEntries) {
    Verdict verdict = evaluate(path, agentEntries);
    switch (verdict.kind) {
    case Verdict::Kind::allowed:
        return true;
    case Verdict::Kind::prohibited:
        qCCritical(log::security(), "Blocked write attempt to prohibited path: %s", log::escaped(verdict.resolvedPath).c_str());
        return false;
    case Verdict::Kind::notWhitelisted:
        break;
    }
    qCCritical(log::security(), "Disallowed write to non-whitelisted path: %s", log::escaped(verdict.resolvedPath).c_str());
    return false;
}

void QuorvelWritePolicy::assertCanWrite(const std::string& path, AgentEntries agentEntries) {
    if (!mayWrite(path, agentEntries)) throw QuorvelWriteSecurityError::writeDisallowed(path, kOutsideReason);
}

} // namespace quorvel
