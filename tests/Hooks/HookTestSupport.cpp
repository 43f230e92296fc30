/*
 * Test helpers for the hook channel: a Unix-socket server whose accept loop runs on its own
 * thread, records each connection's bytes and answers according to a fixed Behaviour, and a
 * process runner built on posix_spawn with pipes for the child's standard streams. The server
 * constructor binds and listens before starting run(). The destructor and closeListener() wake
 * run() through an eventfd and join it before touching the descriptors. messages_ is shared
 * between run() and the test thread under mutex_, while connections_ is atomic. runProcess reads
 * output while polling the child for exit, and a deadline counted from spawn ends it with SIGKILL.
 */
#include "Hooks/HookTestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestSupport.h"

// The POSIX process environment; runProcess copies every entry so the child inherits it, followed
// by options.extraEnv.
extern char** environ;

namespace quorvel::test {

// The remaining time is recomputed on each pass, so the whole call never waits past the deadline.
// It returns what has arrived when read gives 0 (the peer closed), on an error or timeout, or when
// time runs out. EINTR from poll or read retries the pass.
std::string readAll(int fd, std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        // For example, with a 5000 ms timeout and 4800 ms already spent, left is 200, so poll
        // waits at most 200 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an EPIPE error rather than a
// SIGPIPE that would end the test process. On any error it returns without a report, so the caller
// cannot tell a short write.
void sendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// unlink removes a socket file left by an earlier run, because bind fails on an existing path. The
// path is cut to fit sun_path, and the zeroed last byte terminates it. The thread starts last,
// because run() reads both listenFd_ and stopFd_.
ScriptedServer::ScriptedServer(std::string path, Behaviour behaviour) : path_(std::move(path)), behaviour_(behaviour) {
    ::unlink(path_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0)
        throw std::runtime_error("test server cannot listen on " + path_ + ": " + std::strerror(errno));
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

// Writing 1 makes the eventfd readable, which ends run()'s poll. The join comes before the closes
// so run() never polls a closed descriptor. listenFd_ is -1 here after closeListener().
ScriptedServer::~ScriptedServer() {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    ::close(stopFd_);
    ::unlink(path_.c_str());
}

// Only the socket is closed; path_ is left in place, so a client that connects afterwards is
// refused. thread_ is given a thread that ends at once so the destructor still has a joinable
// thread to join.
void ScriptedServer::closeListener() {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    thread_ = std::thread([] {});
}

size_t ScriptedServer::connectionCount() const { return connections_.load(); }

std::vector<std::string> ScriptedServer::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

// Polls messages() through waitUntil and returns its result, true once at least count connections
// have been fully read.
bool ScriptedServer::waitForMessages(size_t count) const {
    return waitUntil([&] { return messages().size() >= count; });
}

// Connections are served one at a time, so a client is accepted only after the previous one has
// been answered and closed. Under neverReply that is up to 10 s each.
void ScriptedServer::run() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop check comes before accept, so a stop request wins even while a client is
        // waiting.
        if (fds[1].revents) return;
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++connections_;
        // An empty entry is recorded so messages() still holds one entry for each connection.
        if (behaviour_ == Behaviour::closeAtOnce) {
            ::close(client);
            std::lock_guard lock(mutex_);
            messages_.push_back("");
            continue;
        }
        // One message: whatever arrives until the sender pauses.
        std::string data;
        char buf[65536];
        for (;;) {
            pollfd p{client, POLLIN, 0};
            // The first byte may take up to 3000 ms; after that a 150 ms silence ends the message.
            // For example, a client that writes a request and then waits for the answer gets its
            // reply about 150 ms after its last byte. A client that closes ends the message at
            // once through a read of 0.
            if (::poll(&p, 1, data.empty() ? 3000 : 150) <= 0) break;
            ssize_t n = ::read(client, buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(data);
        }
        if (behaviour_ == Behaviour::replyOk) sendAll(client, "{\"ok\":true}\n");
        if (behaviour_ == Behaviour::replyError) sendAll(client, "{\"ok\":false,\"error\":\"nope\"}\n");
        // Waiting on stopFd_ rather than sleeping lets the destructor end the wait early.
        if (behaviour_ == Behaviour::neverReply) {
            // Hold the connection open well beyond any client time-out.
            pollfd p{stopFd_, POLLIN, 0};
            ::poll(&p, 1, 10000);
        }
        ::close(client);
    }
}

std::string relayPath() { return binaryDir() + "/QuorvelRelay/quorvel-relay"; }

// A failed pipe or spawn gives a default ProcessResult: exitStatus -1 and no output. The pipes are
// close-on-exec, and the dup2 actions clear that flag on descriptors 0, 1 and 2, so only those
// reach the child.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without stdinData the child reads end-of-file from /dev/null at once.
    if (options.stdinData)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& extra : options.extraEnv) env.push_back(extra);
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn needs mutable char* arguments, hence the copy. It does no PATH search, so
    // argv[0] must be a path to the program.
    std::vector<std::string> argvCopy = argv;
    for (auto& a : argvCopy) args.push_back(a.data());
    args.push_back(nullptr);

    auto started = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    ProcessResult result;
    if (rc != 0) {
        ::close(in[0]);
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }
    // All of stdinData is written before any output is read. The 20 s default timeout already
    // counts from spawn here.
    if (options.stdinData) {
        const std::string& data = *options.stdinData;
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(in[1], data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    // Closing the write end gives the child end-of-file on stdin. With keepStdinOpen it stays open
    // until after the child has ended.
    if (!options.keepStdinOpen) ::close(in[1]);

    // Collect output until the process ends (or the timeout kills it).
    auto deadline = started + options.timeout;
    int status = 0;
    bool done = false;
    // Each pass polls up to 20 ms, reads at most 4096 bytes from each ready stream, then checks
    // for exit with WNOHANG. Once the deadline has passed, the child is killed and reaped with a
    // blocking waitpid.
    while (!done) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        ::poll(fds, 2, 20);
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents & POLLIN) {
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            }
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            done = true;
        } else if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            done = true;
        }
    }
    // Measured before draining, so the up to 400 ms of drain reads below are not counted.
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Picks up output written just before exit. readAll returns at end-of-file, or after 200 ms if
    // some other process still holds a write end.
    result.out += readAll(out[0], std::chrono::milliseconds(200));
    result.err += readAll(err[0], std::chrono::milliseconds(200));
    // The read end is made non-blocking because the write end may still be open (keepStdinOpen); a
    // blocking read would never end. The loop stops when read fails with EAGAIN on an empty pipe.
    if (options.unreadStdin) {
        int flags = ::fcntl(in[0], F_GETFL);
        ::fcntl(in[0], F_SETFL, flags | O_NONBLOCK);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(in[0], buf, sizeof buf)) > 0) options.unreadStdin->append(buf, static_cast<size_t>(n));
    }
    if (options.keepStdinOpen) ::close(in[1]);
    ::close(in[0]);
    ::close(out[0]);
    ::close(err[0]);
    // Death by a signal, including the timeout's SIGKILL, gives -1.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace quorvel::test
