/*
 * Queues a function as a call on the application object, so that object's thread runs it later.
 */
#include "Foundation/MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace quorvel::MainQueue {

void post(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

} // namespace quorvel::MainQueue
