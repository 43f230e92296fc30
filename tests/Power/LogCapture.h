/*
 * A static pointer names the live capture, and a Qt message handler installed for the capture's
 * lifetime appends each message to a vector guarded by a mutex. Tests read the lines, or count the
 * lines that contain a fragment. The handler does not pass messages on to the handler it replaced.
 */
#pragma once
// Collects the messages logged while it lives ("category|text").
#include <QtGlobal>
#include <QString>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::test {

class LogCapture {
public:
    // The instance is set before the handler is installed, so every message the handler sees finds
    // a capture to record into.
    LogCapture() {
        instance() = this;
        previous_ = qInstallMessageHandler(&LogCapture::handler);
    }
    // Restores the handler that was in place when this capture was built, then clears the
    // instance.
    ~LogCapture() {
        qInstallMessageHandler(previous_);
        instance() = nullptr;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Counts lines, not occurrences: a line that contains the fragment twice still adds one.
    size_t count(const std::string& fragment) {
        size_t n = 0;
        for (const auto& l : lines()) n += l.find(fragment) != std::string::npos;
        return n;
    }

private:
    // A single function-local slot: a newer capture takes it over, and destroying any capture
    // empties it.
    static LogCapture*& instance() {
        static LogCapture* current = nullptr;
        return current;
    }
    // The message type is ignored, and a message without a category is recorded with an empty
    // category.
    static void handler(QtMsgType, const QMessageLogContext& context, const QString& msg) {
        if (LogCapture* self = instance()) {
            std::lock_guard lock(self->mutex_);
            self->lines_.push_back(std::string(context.category ? context.category : "") + "|" + msg.toStdString());
        }
    }
    QtMessageHandler previous_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace quorvel::test
