#pragma once
// One hook notification from a coding agent, and its JSON wire form.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Agents/AgentModel.h"
#include "Foundation/Date.h"
#include "Foundation/Json.h"
#include "Foundation/TokenCounts.h"

namespace quorvel {

// Errors of the hook channel. Only the socket server raises one
// (payloadTooLarge, for a socket path too long for a Unix socket address).
enum class HookEventError { invalidJSON, payloadTooLarge, missingRequiredFields };
std::string describe(HookEventError error);

// A hook event could not be decoded; what() is the text the server sends back.
class HookEventDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A hook event could not be encoded (its timestamp is not a finite number).
class HookEventEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The wire carries the counts that have a hook name in kTokenCountNames
// (input, output, cached, reasoning); the others stay absent.
struct HookEvent : TokenCounts {
    // The member-wise initialiser's arguments:
    //   HookEvent({.agent = AgentType::claude, .state = AgentState::working, .timestamp = now, .pid = 42})
    struct Fields {
        int64_t schema = 1;
        AgentType agent = AgentType::custom;
        std::optional<std::string> sessionId{};
        AgentState state = AgentState::unknown;
        Date timestamp{};
        std::optional<int32_t> pid{};
        std::optional<std::string> cwd{};
        TokenCounts tokens{};
        std::optional<std::string> model{};
        std::optional<std::string> turnId{};
    };

    int64_t schema = 1;
    AgentType agent = AgentType::custom;
    std::string sessionId{};
    AgentState state = AgentState::unknown;
    Date timestamp{};
    std::optional<int32_t> pid{};
    std::optional<std::string> cwd{};
    std::optional<std::string> model{};
    std::optional<std::string> turnId{};

    HookEvent() = default;
    // Stores every value unchanged, except that an absent session id becomes
    // "<agent>-<pid>", or "<agent>-default" without a pid. A given empty
    // session id is kept.
    explicit HookEvent(Fields fields);

    bool operator==(const HookEvent&) const = default;

    // The lenient wire reader: only "agent" and "state" are required (strings,
    // matched case-insensitively, unknown texts become custom / unknown); every
    // other key that is absent, null or of the wrong type takes its default.
    // An absent timestamp is `now`. Throws HookEventDecodingError.
    static HookEvent fromJson(const Json& json, Date now);
    static HookEvent parse(std::string_view jsonData, Date now);
    // parse's quick path for the form relays write (a flat object of plain
    // ASCII strings and numbers): the same event parse gives, or nullopt when
    // the data is outside that form and needs the full JSON reader.
    static std::optional<HookEvent> parseFlat(std::string_view jsonData, Date now);

    // The wire writer: schema, agent, session_id, state, timestamp (seconds
    // since 1970), then the optional keys that are present. Throws
    // HookEventEncodingError for a non-finite timestamp.
    Json toJson() const;
    // Compact UTF-8 JSON, no trailing newline.
    std::string toJsonData() const;
};

// The reply to a message that is not a hook event: {"ok":false,"error":"<description>"}
// and a line feed, the description escaped as JSON.
std::string hookErrorReply(std::string_view description);

} // namespace quorvel
