#pragma once
// The running copy's side of a second start: it serves the window-request
// socket (see SingleInstance.h) on the main thread and, for a request from a
// process of the same user (or root), shows the main window and answers.
#include <QObject>
#include <functional>
#include <string>

class QSocketNotifier;

namespace quorvel {

class WindowRequestServer : public QObject {
    Q_OBJECT
public:
    // listeningFd: the listening socket at path (taken over; closed and its
    // file removed when the server goes). showWindow runs for each request.
    WindowRequestServer(int listeningFd, std::string path, std::function<void()> showWindow,
                        QObject* parent = nullptr);
    ~WindowRequestServer() override;

    // Requests served so far.
    int shownCount() const { return shown_; }

private:
    void acceptPending();
    void serve(int fd);

    int fd_;
    std::string path_;
    std::function<void()> showWindow_;
    QSocketNotifier* notifier_ = nullptr;
    int open_ = 0;
    int shown_ = 0;
};

} // namespace quorvel
