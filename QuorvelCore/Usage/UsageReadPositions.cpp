/*
 * Keeps where the usage readers stopped in each agent log, in usage_positions.json beside the
 * usage file. load reads it back under a size cap, and any problem yields an empty object, so the
 * logs are read again from their start. save writes atomically, and only when the write policy
 * allows it. encodeFileState and decodeFileState turn one JsonlFileState into a JSON entry and
 * back, with the tail bytes written as lowercase hex. decodeFileState rejects an entry when any
 * field is missing or out of range.
 */
#include "Usage/UsageReadPositions.h"


#include <filesystem>

#include "Agents/AgentDescriptor.h"
#include "Foundation/Json.h"
#include "Foundation/Log.h"
#include "Foundation/OutsideFile.h"
#include "Foundation/QuorvelWritePolicy.h"
#include "Foundation/TemporaryFiles.h"

namespace quorvel::usage_positions {

namespace {

// A few hundred files at most; anything far larger is not ours.
constexpr std::size_t kMaxFileBytes = 8 << 20;

// Each byte becomes two lowercase digits, high nibble first: byte 0x3A gives "3a".
std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    return out;
}

// Only lowercase digits are accepted, the form hex writes. An odd length or any other character
// gives nullopt, and the entry holding it is then rejected.
std::optional<std::string> unhex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

// The whole 64-bit range: hashes and inode numbers go past INT64_MAX.
std::optional<uint64_t> unsignedAt(const Json& entry, const char* key) {
    // Floats and negative integers are refused. A value above INT64_MAX, which the JSON library
    // holds as unsigned, is read back whole.
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    const int64_t value = it->get<int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<uint64_t>(value);
}

std::optional<int64_t> signedAt(const Json& entry, const char* key) {
    auto it = entry.find(key);
    return it == entry.end() ? std::nullopt : json::asInt64(*it);
}

} // namespace

std::string pathBeside(const std::string& usageFilePath) {
    return (std::filesystem::path(usageFilePath).parent_path() / "usage_positions.json").string();
}

Json load(const std::string& path) {
    const OutsideFileRead read = readOutsideFile(path, kMaxFileBytes);
    auto ignored = [&](const char* why) {
        qCWarning(log::usageCoordinator(), "Ignored the read positions in %s (%s); the agents' logs are read again from their start",
                  log::escaped(path).c_str(), why);
        return Json::object();
    };
    // A missing file is the usual case with nothing saved yet, so it is not logged. Any other read
    // failure, and any content that is not an object, is logged through ignored.
    if (read.error == OutsideFileError::missing) return Json::object();
    if (!read.ok()) return ignored(describe(read.error));
    std::optional<Json> parsed = parseJson(read.bytes);
    if (!parsed || !parsed->is_object()) return ignored("not a JSON object");
    return std::move(*parsed);
}

size_t removeLeftovers(const std::string& path) { return removeStaleTemporaries(path); }

bool save(const std::string& path, const Json& positions) {
    // When the policy refuses the path, nothing is written and the caller gets false, the same as
    // for a failed write.
    if (!QuorvelWritePolicy::mayWrite(path, agentConfigurationEntries())) return false;
    return writeFileAtomically(path, dumpJson(positions) + "\n");
}

Json encodeFileState(const std::string& path, const JsonlFileState& state) {
    Json entry = Json::object();
    entry["path"] = path;
    entry["device"] = state.device;
    entry["inode"] = state.inode;
    entry["modifiedNs"] = state.modifiedNs;
    entry["changedNs"] = state.changedNs;
    entry["offset"] = state.offset;
    entry["lineCount"] = state.lineCount;
    entry["partialLength"] = state.partialLength;
    entry["tail"] = hex(state.tail);
    entry["headHash"] = state.headHash;
    return entry;
}

std::optional<std::pair<std::string, JsonlFileState>> decodeFileState(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto path = entry.find("path");
    auto tail = entry.find("tail");
    if (path == entry.end() || !path->is_string() || tail == entry.end() || !tail->is_string()) return std::nullopt;
    JsonlFileState state;
    auto device = unsignedAt(entry, "device"), inode = unsignedAt(entry, "inode"), offset = unsignedAt(entry, "offset"),
         lineCount = unsignedAt(entry, "lineCount"), partial = unsignedAt(entry, "partialLength"),
         head = unsignedAt(entry, "headHash");
    auto modified = signedAt(entry, "modifiedNs"), changed = signedAt(entry, "changedNs");
    auto tailBytes = unhex(tail->get_ref<const std::string&>());
    // The tail is the bytes just before the offset, so it can be no longer than the offset or
    // kTailBytes. An offset of 10 with a 12-byte tail rejects the entry.
    if (!device || !inode || !offset || !lineCount || !partial || !head || !modified || !changed || !tailBytes ||
        tailBytes->size() > JsonlTailReader::kTailBytes || tailBytes->size() > *offset)
        return std::nullopt;
    // Set only once every field has decoded, so a state that is marked known is complete.
    state.known = true;
    state.device = *device;
    state.inode = *inode;
    state.modifiedNs = *modified;
    state.changedNs = *changed;
    state.offset = *offset;
    state.lineCount = *lineCount;
    state.partialLength = *partial;
    state.tail = std::move(*tailBytes);
    state.headHash = *head;
    return std::make_pair(path->get<std::string>(), std::move(state));
}

} // namespace quorvel::usage_positions
