#pragma once
// Collects the messages logged while it lives (category + text), so a test can
// check that a failure was logged, and with which words.
#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::test {

class LogCapture {
public:
    struct Entry {
        QtMsgType type;
        std::string category;
        std::string message;
    };

    LogCapture() {
        std::lock_guard lock(mutex());
        current() = this;
        previous_ = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() {
        std::lock_guard lock(mutex());
        qInstallMessageHandler(previous_);
        current() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex());
        return entries_;
    }
    // Messages of one category ("com.quorvel.app.security") that contain `text`.
    int count(const std::string& category, const std::string& text) const {
        int n = 0;
        for (const auto& e : entries())
            if (e.category == category && e.message.find(text) != std::string::npos) ++n;
        return n;
    }
    // Messages of any category that contain `text`.
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const auto& e : entries()) n += e.message.find(text) != std::string::npos;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex());
        entries_.clear();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static LogCapture*& current() {
        static LogCapture* c = nullptr;
        return c;
    }
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        std::lock_guard lock(mutex());
        if (current())
            current()->entries_.push_back(
                {type, context.category ? context.category : "", message.toStdString()});
    }

    QtMessageHandler previous_ = nullptr;
    std::vector<Entry> entries_;
};

} // namespace quorvel::test
