// The relay's argument parser: the input is the argument list, NUL-separated;
// parsing and building the event from it never fails.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Hooks/RelayCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvel;
    // argv[0] is a fixed program name, so the fuzz bytes only ever fill the arguments after it.
    std::vector<std::string> args{"quorvel-relay"};
    std::string current;
    // Each NUL ends one argument: the bytes "a\0\0b" give "a", "", "b", and empty input gives a
    // single empty argument.
    for (const char c : fuzz::text(data, size)) {
        if (c == '\0') {
            args.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    args.push_back(std::move(current));
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    // A terminating null entry, as a C argv has; the count passed alongside leaves it out.
    argv.push_back(nullptr);
    const relay::Options options = relay::parseArguments(static_cast<int>(args.size()), argv.data());
    // buildEvent is only exercised when help was not asked for and both agent and state were
    // parsed.
    if (options.help || !options.agent || !options.state) return 0;
    const HookEvent event = relay::buildEvent(options, Date::fromSecondsSince1970(1'800'000'000.0), 4242, "/tmp");
    // An encoding refusal counts as a normal outcome; any other exception escapes and ends the
    // run.
    try {
        event.toJsonData();
    } catch (const HookEventEncodingError&) {
    }
    return 0;
}
