#pragma once
// The main queue: runs a function later on the application's main thread.
#include <functional>

namespace quorvel::MainQueue {
// Queues fn on the thread of the QCoreApplication; dropped when there is none.
void post(std::function<void()> fn);
} // namespace quorvel::MainQueue
