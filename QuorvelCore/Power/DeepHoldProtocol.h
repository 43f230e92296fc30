#pragma once
// The messages between the application and the deep-hold helper: one compact
// JSON request and one compact JSON reply per connection, no framing.
// Plain C++: both programs and the tests share these definitions.
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Date.h"
#include "Foundation/Json.h"

namespace quorvel {

enum class HelperCommand { status, acquire, renew, release, uninstall };

std::string_view rawValue(HelperCommand command);
// Exact, case-sensitive match of the five wire texts.
std::optional<HelperCommand> helperCommandFromRaw(std::string_view raw);

struct DeepSleepStatus {
    bool isHelperInstalled = false;
    bool isDeepHoldActive = false;
    std::optional<std::string> activeLeaseId;
    std::optional<Date> leaseExpiresAt;
    std::optional<bool> originalSleepDisabledState;
    bool currentSystemSleepDisabled = false;

    bool operator==(const DeepSleepStatus&) const = default;
    Json toJson() const;
    // Throws JsonDecodeError.
    static DeepSleepStatus fromJson(const Json& json);
};

struct HelperRequest {
    HelperCommand command = HelperCommand::status;
    std::optional<std::string> leaseId;
    std::optional<double> ttlSeconds;

    Json toJson() const;
    static HelperRequest fromJson(const Json& json);
};

struct HelperResponse {
    bool ok = false;
    std::optional<DeepSleepStatus> status;
    std::optional<std::string> error;

    Json toJson() const;
    static HelperResponse fromJson(const Json& json);
};

// Wire form: compact JSON text.
std::string encodeHelperRequest(const HelperRequest& request);
std::string encodeHelperResponse(const HelperResponse& response);

// Decoding the bytes of one message: the value, or a description of why it
// failed. The whole message fails as one; no field of it is used.
template <typename T>
struct Decoded {
    std::optional<T> value;
    std::string error;
    explicit operator bool() const { return value.has_value(); }
};
Decoded<HelperRequest> decodeHelperRequest(std::string_view bytes);
Decoded<HelperResponse> decodeHelperResponse(std::string_view bytes);

// The longest lease id a request may carry (the application sends 36-character
// UUIDs); a longer one makes the request undecodable.
inline constexpr size_t kMaxLeaseIdBytes = 64;

// The prefix of the reply to a request that does not decode.
inline constexpr const char* kInvalidHelperCommandPrefix = "Invalid helper command: ";
// Why the helper refuses a user a lease (after "Permission denied: "): logind
// does not list an active local session of theirs.
inline constexpr const char* kHelperNoLocalSessionReason = "no active local session";

} // namespace quorvel
