// The settings file reader over any bytes: after good contents, whatever the
// file holds, reads never fail and a write keeps a file that parses.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "Foundation/Paths.h"
#include "Policy/SettingsStore.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvel;
    fuzz::scratchDirectory();
    const std::string path = paths::settingsFilePath();
    std::error_code ec;
    std::filesystem::remove_all(paths::configDirectory(), ec);
    fuzz::writeBytes(path, R"({"masterEnabled": false})");
    auto backend = std::make_shared<JsonFileSettingsBackend>(path);
    SettingsStore store(backend, std::make_shared<ManualClock>(Date::fromSecondsSince1970(1'800'000'000.0)));
    if (store.masterEnabled()) std::abort();
    fuzz::writeBytes(path, fuzz::text(data, size));
    store.policyConfig();
    store.pauseUntil();
    store.releaseDelaySeconds();
    backend->values();
    store.setSoundEnabled(false);
    if (store.soundEnabled()) std::abort();
    return 0;
}
