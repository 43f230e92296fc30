/*
 * Converts the helper's messages to and from compact JSON. Each struct's toJson builds an object,
 * and its fromJson checks the object's shape and keys, throwing JsonDecodeError at the first bad
 * key. decode() wraps the parse and fromJson together, so a caller gets either a whole message or
 * an error text, never a partly filled one. Commands map to their wire text by their position in
 * kCommandTexts.
 */
#include "Power/DeepHoldProtocol.h"

#include <array>
#include <cmath>

namespace quorvel {

namespace {

// The order must match HelperCommand's enumerators, because rawValue indexes by the enum's integer
// and helperCommandFromRaw casts the index back. For example, "renew" sits at index 2, which is
// HelperCommand::renew.
constexpr std::array<std::string_view, 5> kCommandTexts = {"status", "acquire", "renew", "release", "uninstall"};

void requireObject(const Json& json, const char* what) {
    if (!json.is_object()) throw JsonDecodeError(std::string("Expected ") + what + " to be a JSON object");
}

// Dates go out as seconds since 2001. An absent or non-finite date leaves the key out, since JSON
// has no number form for NaN or infinity.
void putDate(Json& object, const char* key, const std::optional<Date>& date) {
    if (date && std::isfinite(date->secondsSince2001())) object[key] = date->secondsSince2001();
}

// Both decoder errors and the JSON library's own exceptions (a wrong value type, for instance)
// become error text. In either case `value` stays empty, so the Decoded tests false.
template <typename T>
Decoded<T> decode(std::string_view bytes) {
    Decoded<T> result;
    auto json = parseJson(bytes);
    if (!json) {
        result.error = "The given data was not valid JSON.";
        return result;
    }
    try {
        result.value = T::fromJson(*json);
    } catch (const JsonDecodeError& e) {
        result.error = e.what();
    } catch (const nlohmann::json::exception& e) {
        result.error = e.what();
    }
    return result;
}

} // namespace

// There is no range check: `command` must be one of the five enumerators.
std::string_view rawValue(HelperCommand command) { return kCommandTexts[static_cast<size_t>(command)]; }

std::optional<HelperCommand> helperCommandFromRaw(std::string_view raw) {
    // The comparison is byte for byte, so "Status" or " status" finds nothing.
    for (size_t i = 0; i < kCommandTexts.size(); ++i)
        if (kCommandTexts[i] == raw) return static_cast<HelperCommand>(i);
    return std::nullopt;
}

Json DeepSleepStatus::toJson() const {
    Json j = Json::object();
    j["isHelperInstalled"] = isHelperInstalled;
    j["isDeepHoldActive"] = isDeepHoldActive;
    json::putOptional(j, "activeLeaseId", activeLeaseId);
    putDate(j, "leaseExpiresAt", leaseExpiresAt);
    if (originalSleepDisabledState) j["originalSleepDisabledState"] = *originalSleepDisabledState;
    j["currentSystemSleepDisabled"] = currentSystemSleepDisabled;
    return j;
}

DeepSleepStatus DeepSleepStatus::fromJson(const Json& j) {
    requireObject(j, "the status");
    DeepSleepStatus s;
    s.isHelperInstalled = json::requireBool(j, "isHelperInstalled");
    s.isDeepHoldActive = json::requireBool(j, "isDeepHoldActive");
    s.activeLeaseId = json::optionalString(j, "activeLeaseId");
    s.leaseExpiresAt = json::optionalDate2001(j, "leaseExpiresAt");
    s.originalSleepDisabledState = json::optionalBool(j, "originalSleepDisabledState");
    s.currentSystemSleepDisabled = json::requireBool(j, "currentSystemSleepDisabled");
    return s;
}

Json HelperRequest::toJson() const {
    Json j = Json::object();
    j["command"] = std::string(rawValue(command));
    json::putOptional(j, "leaseId", leaseId);
    // JSON has no form for a non-finite number; such a value is left out.
    json::putOptional(j, "ttlSeconds", ttlSeconds);
    return j;
}

HelperRequest HelperRequest::fromJson(const Json& j) {
    requireObject(j, "the request");
    HelperRequest r;
    std::string text = json::requireString(j, "command");
    auto command = helperCommandFromRaw(text);
    // An unknown text rejects the whole request rather than falling back to the default status
    // command.
    if (!command) throw JsonDecodeError("Key 'command': unknown command \"" + text + "\"");
    r.command = *command;
    r.leaseId = json::optionalString(j, "leaseId");
    // Every status reply carries the active id: a long one would push replies past what clients read.
    if (r.leaseId && r.leaseId->size() > kMaxLeaseIdBytes)
        throw JsonDecodeError("Key 'leaseId': longer than " + std::to_string(kMaxLeaseIdBytes) + " bytes");
    r.ttlSeconds = json::optionalDouble(j, "ttlSeconds");
    return r;
}

Json HelperResponse::toJson() const {
    Json j = Json::object();
    j["ok"] = ok;
    if (status) j["status"] = status->toJson();
    json::putOptional(j, "error", error);
    return j;
}

HelperResponse HelperResponse::fromJson(const Json& j) {
    requireObject(j, "the reply");
    HelperResponse r;
    r.ok = json::requireBool(j, "ok");
    auto it = j.find("status");
    // A "status" key holding null counts the same as a missing one.
    if (it != j.end() && !it->is_null()) r.status = DeepSleepStatus::fromJson(*it);
    r.error = json::optionalString(j, "error");
    return r;
}

std::string encodeHelperRequest(const HelperRequest& request) { return dumpJson(request.toJson()); }
std::string encodeHelperResponse(const HelperResponse& response) { return dumpJson(response.toJson()); }

Decoded<HelperRequest> decodeHelperRequest(std::string_view bytes) { return decode<HelperRequest>(bytes); }
Decoded<HelperResponse> decodeHelperResponse(std::string_view bytes) { return decode<HelperResponse>(bytes); }

} // namespace quorvel
