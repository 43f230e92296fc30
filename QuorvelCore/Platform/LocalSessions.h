#pragma once
// Who is sitting at the computer: whether a user has an active session on a
// seat that is not a remote login, as logind reports it (the rule polkit's
// "allow_active" expresses).
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel {

class LocalSessionAuthority {
public:
    virtual ~LocalSessionAuthority() = default;
    // True when `uid` has such a session, false when it has none; absent when
    // logind could not be asked within `timeout`. Blocks for at most `timeout`.
    virtual std::optional<bool> hasActiveLocalSession(uint32_t uid, std::chrono::milliseconds timeout) = 0;
    // Every user with such a session (in ascending order, each once); absent
    // when logind could not be asked within `timeout` (or cannot be asked
    // this way at all).
    virtual std::optional<std::vector<uint32_t>> activeLocalUsers(std::chrono::milliseconds) { return std::nullopt; }
};

// logind on the system bus: the user's sessions from ListSessions, each with a
// seat, then Active true and Remote false on the session itself.
class LogindLocalSessions final : public LocalSessionAuthority {
public:
    std::optional<bool> hasActiveLocalSession(uint32_t uid, std::chrono::milliseconds timeout) override;
    std::optional<std::vector<uint32_t>> activeLocalUsers(std::chrono::milliseconds timeout) override;
};

} // namespace quorvel
