#include "Hooks/AgentRegistry.h"

#include <QMetaObject>
#include <QObject>
#include <QThreadPool>

#include "Foundation/ThreadName.h"
#include "Hooks/LifecycleHookAdapters.h"
#include "Hooks/OpenCodeAdapter.h"
#include "Hooks/ProcessWatchedAdapters.h"

namespace quorvel {

AgentRegistry& AgentRegistry::shared() {
    static AgentRegistry registry;
    return registry;
}

AgentRegistry::AgentRegistry(AgentEnvironmentProvider provider) : provider_(std::move(provider)) {
    registerDefaultAdapters();
}

void AgentRegistry::registerDefaultAdapters() {
    std::vector<std::shared_ptr<AgentAdapter>> fresh = {
        std::make_shared<ClaudeCodeAdapter>(provider_), std::make_shared<CodexAdapter>(provider_),
        std::make_shared<GeminiAdapter>(provider_),     std::make_shared<OpenCodeAdapter>(provider_),
        std::make_shared<AntigravityAdapter>(provider_), std::make_shared<CursorAdapter>(provider_),
        std::make_shared<WindsurfAdapter>(provider_),   std::make_shared<AiderAdapter>(provider_),
    };
    std::lock_guard lock(mutex_);
    for (auto& a : fresh) adapters_[a->agentType()] = std::move(a);
}

std::shared_ptr<AgentAdapter> AgentRegistry::adapter(AgentType type) const {
    std::lock_guard lock(mutex_);
    auto it = adapters_.find(type);
    return it == adapters_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<AgentAdapter>> AgentRegistry::allAdapters() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<AgentAdapter>> out;
    out.reserve(adapters_.size());
    for (const auto& [type, a] : adapters_) out.push_back(a);
    return out;
}

DetectionResults AgentRegistry::detectAllBlocking() const {
    DetectionResults results;
    // The lock is held only for the copy: detection may take seconds.
    for (const auto& a : allAdapters()) results[a->agentType()] = a->detect();
    return results;
}

void AgentRegistry::detectAll(QObject* context, std::function<void(DetectionResults)> completion) const {
    // Adapters are shared and stateless; holding them keeps the work valid even
    // if the table is refilled meanwhile.
    detectOnWorker(allAdapters(), context, std::move(completion));
}

void AgentRegistry::detect(AgentType type, QObject* context, std::function<void(DetectionResults)> completion) const {
    std::vector<std::shared_ptr<AgentAdapter>> one;
    if (auto a = adapter(type)) one.push_back(std::move(a));
    detectOnWorker(std::move(one), context, std::move(completion));
}

void AgentRegistry::detectOnWorker(std::vector<std::shared_ptr<AgentAdapter>> adapters, QObject* context,
                                   std::function<void(DetectionResults)> completion) const {
    if (!context) return;
    // The results reach context through a connection made here, on context's
    // thread, while it is surely alive: Qt cuts the connection (and drops an
    // event already posted) when context is destroyed, so the worker never
    // touches a receiver that died in the meantime.
    auto* delivery = new DetectionDelivery;
    auto results = std::make_shared<DetectionResults>();
    QObject::connect(
        delivery, &DetectionDelivery::finished, context,
        [results, completion = std::move(completion)] {
            if (completion) completion(std::move(*results));
        },
        Qt::QueuedConnection);
    QThreadPool::globalInstance()->start([adapters = std::move(adapters), delivery, results] {
        ScopedThreadName name("agents.detect");
        for (const auto& a : adapters) (*results)[a->agentType()] = a->detect();
        emit delivery->finished();
        delivery->deleteLater();
    });
}

} // namespace quorvel
