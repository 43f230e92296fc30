// Takes a deep-hold lease and renews it the way the application does (its
// client's own request function), so a test or bench can do that as another
// user:
//   quorvel-lease-probe SOCKET LEASE-ID TTL-SECONDS RENEWALS INTERVAL-MS [REPLY-WAIT-MS]
// REPLY-WAIT-MS is how long each exchange waits for the helper's answer (the
// application's wait by default; a test on a loaded machine gives more).
// One line per exchange: "ok", "refused: <error>" or "unreachable". Exits 0
// when every one was granted, else 1 (2 on bad arguments).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Power/DeepSleepController.h"

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fputs("usage: quorvel-lease-probe SOCKET LEASE-ID TTL-SECONDS RENEWALS INTERVAL-MS [REPLY-WAIT-MS]\n",
                   stderr);
        return 2;
    }
    const std::string socket = argv[1];
    const std::string leaseId = argv[2];
    const double ttl = std::strtod(argv[3], nullptr);
    const long renewals = std::strtol(argv[4], nullptr, 10);
    const auto interval = std::chrono::milliseconds(std::strtol(argv[5], nullptr, 10));
    const auto replyWait =
        argc == 7 ? std::chrono::milliseconds(std::strtol(argv[6], nullptr, 10)) : quorvel::kHelperReplyTimeout;
    bool allGranted = true;
    auto next = std::chrono::steady_clock::now();
    for (long i = 0; i <= renewals; ++i) {
        if (i > 0) {
            next += interval;
            std::this_thread::sleep_until(next);
        }
        const quorvel::HelperCommand command = i == 0 ? quorvel::HelperCommand::acquire : quorvel::HelperCommand::renew;
        const auto reply = quorvel::DeepSleepController::sendStaticRequest({command, leaseId, ttl}, socket, replyWait);
        if (!reply) std::puts("unreachable");
        else if (reply->ok) std::puts("ok");
        else std::printf("refused: %s\n", reply->error.value_or("").c_str());
        std::fflush(stdout);
        allGranted = allGranted && reply && reply->ok;
    }
    return allGranted ? 0 : 1;
}
