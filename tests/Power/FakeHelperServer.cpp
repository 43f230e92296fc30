/*
 * Serves a fake helper on a Unix socket from one background thread, handling one request per
 * connection. Each connection gets a single read, a decode, a record of the request, a reply from
 * the current responder, and a close. The destructor stops the thread by writing a byte to a pipe
 * that is polled beside the listening socket. A mutex guards the recorded requests and the
 * responder, so tests can read or swap them while the thread runs.
 */
#include "Power/FakeHelperServer.h"
#include "support/Waiting.h"

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quorvel::test {

FakeHelperServer::FakeHelperServer(std::string socketPath) : path_(std::move(socketPath)), responder_(okReply) {
    ::unlink(path_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path plus its terminating NUL must fit in sun_path.
    if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0)
        throw std::runtime_error("fake helper could not listen at " + path_);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { run(); });
}

FakeHelperServer::~FakeHelperServer() {
    char c = 0;
    // The byte only wakes poll in run(), and the write result is ignored.
    if (::write(stopPipe_[1], &c, 1) < 0) {
    }
    thread_.join();
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
    ::unlink(path_.c_str());
}

void FakeHelperServer::setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::optional<std::string> FakeHelperServer::okReply(const HelperRequest&) {
    return encodeHelperResponse({true, DeepSleepStatus{true, false, std::nullopt, std::nullopt, false, false}, std::nullopt});
}

std::vector<HelperRequest> FakeHelperServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<HelperCommand> FakeHelperServer::commands() const {
    std::vector<HelperCommand> out;
    for (const auto& r : requests()) out.push_back(r.command);
    return out;
}

bool FakeHelperServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    return test::waitUntil([&] { return requests().size() >= count; }, timeout);
}

void FakeHelperServer::run() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // The stop pipe is checked before accepting, so a waiting connection does not delay
        // shutdown.
        if (fds[1].revents) return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char buf[8192];
        // A request must arrive in one recv of at most 8192 bytes. Data that does not decode is
        // neither recorded nor answered; the connection just closes.
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            auto decoded = decodeHelperRequest(std::string_view(buf, static_cast<size_t>(n)));
            if (decoded) {
                Responder responder;
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(*decoded.value);
                    // The responder is copied under the lock but called outside it. A slow
                    // responder, such as a gated one, then does not block setResponder or
                    // requests().
                    responder = responder_;
                }
                // A responder returning nullopt makes the server close without replying.
                // MSG_NOSIGNAL keeps a peer that already hung up from raising SIGPIPE.
                if (auto reply = responder(*decoded.value)) ::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL);
            }
        }
        ::close(fd);
    }
}

} // namespace quorvel::test
