#pragma once
// The one place the per-agent adapters live: look one up for its setup texts,
// or detect every agent (one adapter after another, off the main thread).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Hooks/AgentExecutables.h"

#include <QObject>

namespace quorvel {

// Carries detection results from the worker to the requester's thread.
class DetectionDelivery : public QObject {
    Q_OBJECT
signals:
    void finished();
};

using DetectionResults = std::map<AgentType, IntegrationStatus>;

class AgentRegistry {
public:
    static AgentRegistry& shared();

    // Fills the table with the eight default adapters reading the given
    // environment (the running process's own when empty).
    explicit AgentRegistry(AgentEnvironmentProvider provider = {});
    AgentRegistry(const AgentRegistry&) = delete;
    AgentRegistry& operator=(const AgentRegistry&) = delete;

    // Replaces every entry with a fresh default adapter.
    void registerDefaultAdapters();

    std::shared_ptr<AgentAdapter> adapter(AgentType type) const;
    std::vector<std::shared_ptr<AgentAdapter>> allAdapters() const;

    // Runs every adapter's detection in turn on the calling thread and blocks
    // until all are done (an adapter may wait seconds for an agent's
    // "--version"); never call it on the main thread.
    DetectionResults detectAllBlocking() const;

    // Runs detectAllBlocking() on a worker of the global thread pool and hands
    // the results to completion on the thread of context, unless context has
    // been destroyed by then.
    void detectAll(QObject* context, std::function<void(DetectionResults)> completion) const;
    // The same for one agent: its entry alone (none without an adapter).
    void detect(AgentType type, QObject* context, std::function<void(DetectionResults)> completion) const;

private:
    void detectOnWorker(std::vector<std::shared_ptr<AgentAdapter>> adapters, QObject* context,
                        std::function<void(DetectionResults)> completion) const;

    AgentEnvironmentProvider provider_;
    mutable std::mutex mutex_;
    std::map<AgentType, std::shared_ptr<AgentAdapter>> adapters_;
};

} // namespace quorvel
