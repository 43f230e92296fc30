/*
 * Runs one worker thread that takes single-user questions from a queue and, only when that queue
 * is empty, the question about all active users. It asks the LocalSessionAuthority with the mutex
 * released and stores each result for the caller. Callers start questions with ask or
 * askActiveUsers, wait for the eventfd to become readable, then drain results with takeAnswers or
 * takeActiveUsers. recentAnswer serves definite answers younger than kAnswerLifetime without a new
 * question. The queue, the in-flight list, the results, the cache and the stop flag are shared
 * with the worker under mutex_.
 */
#include "Power/ActiveSessionChecker.h"

#include <algorithm>
#include <sys/eventfd.h>
#include <unistd.h>

#include "Foundation/ThreadName.h"

namespace quorvel {

ActiveSessionChecker::ActiveSessionChecker(std::unique_ptr<LocalSessionAuthority> authority)
    : authority_(std::move(authority)), eventFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Started in the body, after every member the worker reads has been initialised.
    thread_ = std::thread([this] { work(); });
}

ActiveSessionChecker::~ActiveSessionChecker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Queued questions not yet begun are dropped, because the worker checks stopping_ before
    // taking the next one.
    wake_.notify_all();
    // A question under way ends within its timeout.
    thread_.join();
    if (eventFd_ >= 0) ::close(eventFd_);
}

std::optional<bool> ActiveSessionChecker::recentAnswer(uint32_t uid) {
    std::lock_guard lock(mutex_);
    auto it = recent_.find(uid);
    if (it == recent_.end()) return std::nullopt;
    // Entries expire only when looked up: one stored 2 s or more ago is erased and reported
    // absent. An entry never looked up again stays until the next answer for that uid replaces it.
    if (Steady::now() - it->second.second >= kAnswerLifetime) {
        recent_.erase(it);
        return std::nullopt;
    }
    return it->second.first;
}

void ActiveSessionChecker::ask(uint32_t uid) {
    {
        std::lock_guard lock(mutex_);
        // asking_ holds every uid queued or in flight, so repeated asks before the answer arrives
        // add nothing.
        if (std::find(asking_.begin(), asking_.end(), uid) != asking_.end()) return;
        asking_.push_back(uid);
        queue_.push_back(uid);
    }
    wake_.notify_all();
}

std::vector<ActiveSessionChecker::Answer> ActiveSessionChecker::takeAnswers() {
    uint64_t count = 0;
    // The counter is cleared before the lock is taken. An answer pushed between the two is taken
    // in this batch but leaves the fd readable, so the next call may return empty.
    if (::read(eventFd_, &count, sizeof count) < 0) {
        // Nothing signalled yet; answers may still be there.
    }
    std::lock_guard lock(mutex_);
    return std::exchange(answers_, {});
}

void ActiveSessionChecker::askActiveUsers() {
    {
        std::lock_guard lock(mutex_);
        if (usersWanted_) return;
        usersWanted_ = true;
    }
    wake_.notify_all();
}

std::optional<ActiveSessionChecker::UsersAnswer> ActiveSessionChecker::takeActiveUsers() {
    std::lock_guard lock(mutex_);
    return std::exchange(usersAnswer_, std::nullopt);
}

void ActiveSessionChecker::work() {
    nameThisThread("activesession");
    std::unique_lock lock(mutex_);
    for (;;) {
        // The users question runs only once queue_ is empty, so single-user questions always go
        // ahead of it.
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty() || usersWanted_; });
        if (stopping_) return;
        if (queue_.empty()) {
            // A client may be waiting on a single user's answer; this question has no one waiting.
            lock.unlock();
            // The lock is dropped around each authority call, so ask and the take methods never
            // wait out the 400 ms timeout.
            std::optional<std::vector<uint32_t>> users = authority_->activeLocalUsers(kQueryTimeout);
            lock.lock();
            usersWanted_ = false;
            usersAnswer_ = UsersAnswer{std::move(users)};
            uint64_t one = 1;
            if (::write(eventFd_, &one, sizeof one) < 0) {
                // The counter cannot overflow from this many answers.
            }
            continue;
        }
        const uint32_t uid = queue_.front();
        queue_.pop_front();
        lock.unlock();
        const std::optional<bool> answer = authority_->hasActiveLocalSession(uid, kQueryTimeout);
        lock.lock();
        asking_.erase(std::remove(asking_.begin(), asking_.end(), uid), asking_.end());
        // Only a definite answer is cached. A failed question also erases the older cached answer,
        // so recentAnswer stops reporting it.
        if (answer) recent_[uid] = {*answer, Steady::now()};
        else recent_.erase(uid);
        answers_.push_back({uid, answer});
        uint64_t one = 1;
        if (::write(eventFd_, &one, sizeof one) < 0) {
            // The counter cannot overflow from this many answers.
        }
    }
}

} // namespace quorvel
