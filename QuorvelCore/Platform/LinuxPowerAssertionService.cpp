#include "Platform/LinuxPowerAssertionService.h"

#include <QChildEvent>

#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <limits>
#include <utility>

#include "Platform/DBusSupport.h"

namespace quorvel::platform {

namespace {
const QString kBus = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");

// An Inhibit waits for its answer as long as the daemon takes (libdbus's
// "infinite"): nobody waits on it, and a grant that came after we had given up
// could never be released. A daemon that dies answers at once (NoReply).
constexpr int kNoTimeLimit = std::numeric_limits<int>::max();

QString routeName(const InhibitCall& call) { return QString::fromLatin1(call.route().name()); }

QString signalKey(const QString& service, const QString& path, const QString& interface, const QString& member) {
    return service + QLatin1Char(' ') + path + QLatin1Char(' ') + interface + QLatin1Char(' ') + member;
}
} // namespace

LinuxPowerAssertionService::LinuxPowerAssertionService()
    : LinuxPowerAssertionService(QDBusConnection::systemBus(), QDBusConnection::sessionBus()) {}

LinuxPowerAssertionService::LinuxPowerAssertionService(std::shared_ptr<TimerSource> timers)
    : LinuxPowerAssertionService(QDBusConnection::systemBus(), QDBusConnection::sessionBus(), std::move(timers)) {}

LinuxPowerAssertionService::LinuxPowerAssertionService(QDBusConnection systemBus, QDBusConnection sessionBus,
                                                       std::shared_ptr<TimerSource> timers)
    : LinuxPowerAssertionService(std::move(systemBus), std::move(sessionBus), std::move(timers), std::nullopt) {}

std::shared_ptr<LinuxPowerAssertionService> LinuxPowerAssertionService::onOwnThread() {
    return std::shared_ptr<LinuxPowerAssertionService>(new LinuxPowerAssertionService(
        QDBusConnection::systemBus(), QDBusConnection::sessionBus(), TimerSource::qt(), OwnThread{}));
}

LinuxPowerAssertionService::LinuxPowerAssertionService(QDBusConnection systemBus, QDBusConnection sessionBus,
                                                       std::shared_ptr<TimerSource> timers,
                                                       std::optional<OwnThread> ownThread)
    : systemBus_(std::move(systemBus)), sessionBus_(std::move(sessionBus)), timers_(std::move(timers)) {
    watch_ = std::make_unique<PowerAssertionBusWatch>(*this);
    pending_ = new PowerAssertionPendingAnswers;
    auto onChange = [this](const QString& name, const QString&, const QString& owner) { ownerChanged(name, owner); };
    // Watch first, then ask: a change after the answer comes as a signal after it.
    std::vector<std::pair<QDBusConnection, QString>> names;
    if (sessionBus_.isConnected()) {
        const QStringList watched = InhibitBuses::sessionNames();
        auto* w = new QDBusServiceWatcher(QString(), sessionBus_, QDBusServiceWatcher::WatchForOwnerChange, watch_.get());
        w->setWatchedServices(watched);
        QObject::connect(w, &QDBusServiceWatcher::serviceOwnerChanged, watch_.get(), onChange);
        for (const QString& name : watched) names.emplace_back(sessionBus_, name);
    }
    if (systemBus_.isConnected()) {
        for (const InhibitRoute* route : inhibitRoutes()) {
            if (!route->onSystemBus()) continue;
            auto* w = new QDBusServiceWatcher(route->service(), systemBus_, QDBusServiceWatcher::WatchForOwnerChange,
                                              watch_.get());
            QObject::connect(w, &QDBusServiceWatcher::serviceOwnerChanged, watch_.get(), onChange);
            names.emplace_back(systemBus_, route->service());
        }
    }
    for (const auto& [bus, name] : names) unknown_ << name;
    if (ownThread) {
        // The watch and its watchers go to the thread before anything is
        // asked, so every answer and signal is handled there.
        thread_ = std::make_unique<QThread>();
        thread_->setObjectName(QStringLiteral("quorvel-inhibit"));
        watch_->moveToThread(thread_.get());
        pending_->moveToThread(thread_.get());
        thread_->start();
    }
    // Asked where the answers are heard, so each answer is handled in its
    // place among the owner changes that came after it.
    onServiceThread([this, names = std::move(names)] {
        for (const auto& [bus, name] : names) {
            std::weak_ptr<bool> alive = alive_;
            // Without a time limit either: an owner taken for absent would stay so until it changes.
            whenAnswered(
                bus.asyncCall(makeCall(kBus, kBusPath, kBus, QStringLiteral("GetNameOwner"), {name}), kNoTimeLimit),
                [this, alive, name = name](const QDBusMessage& r) {
                    if (alive.expired()) return;
                    // No owner answers an error (NameHasNoOwner).
                    const bool owned = r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty();
                    ownerChanged(name, owned ? r.arguments().at(0).toString() : QString());
                });
        }
    });
}

void PowerAssertionPendingAnswers::orphan() {
    orphaned_ = true;
    if (children().isEmpty()) delete this;
}

void PowerAssertionPendingAnswers::childEvent(QChildEvent* event) {
    if (orphaned_ && event->removed() && children().isEmpty()) deleteLater();
}

void PowerAssertionBusWatch::signalled(const QDBusMessage& message) { service_.signalled(message); }

LinuxPowerAssertionService::~LinuxPowerAssertionService() {
    if (thread_) {
        // The answers still to come are heard on this thread from now on, so
        // a grant that comes after the service is still given back.
        QMetaObject::invokeMethod(
            pending_, [pending = pending_, here = QThread::currentThread()] { pending->moveToThread(here); },
            Qt::BlockingQueuedConnection);
        // Its thread stops first, the watch (and the timers it is the context
        // of) deleted there: no answer or timer runs during what follows.
        watch_->deleteLater();
        thread_->quit();
        thread_->wait();
        (void)watch_.release();
    }
    alive_.reset();  // answers still to come give back what they bring
    pending_->orphan();
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, held] : held_)
            for (auto& call : held.calls) drop(*call);
        held_.clear();
        wanted_.clear();
    }
    watch_.reset();
}

// --- what the routes use of the service ----------------------------------------

void LinuxPowerAssertionService::watchSignal(const QString& service, const QString& path, const QString& interface,
                                             const QString& member) {
    if (path.isEmpty() || !watch_) return;
    if (watchedSignals_[signalKey(service, path, interface, member)]++ > 0) return;
    sessionBus_.connect(service, path, interface, member, watch_.get(), SLOT(signalled(QDBusMessage)));
}

void LinuxPowerAssertionService::unwatchSignal(const QString& service, const QString& path, const QString& interface,
                                               const QString& member) {
    if (path.isEmpty() || !watch_) return;
    auto it = watchedSignals_.find(signalKey(service, path, interface, member));
    if (it == watchedSignals_.end() || --it->second > 0) return;
    watchedSignals_.erase(it);
    sessionBus_.disconnect(service, path, interface, member, watch_.get(), SLOT(signalled(QDBusMessage)));
}

void LinuxPowerAssertionService::ask(uint64_t call, int tag, const QDBusMessage& message) {
    std::weak_ptr<bool> alive = alive_;
    whenAnswered(sessionBus_.asyncCall(message, kDBusTimeoutMs), [this, alive, call, tag](const QDBusMessage& r) {
        if (!alive.expired()) callAnswered(call, tag, r);
    });
}

void LinuxPowerAssertionService::startTimer(uint64_t call, int tag, std::chrono::milliseconds after) {
    onServiceThread([this, call, tag, after] {
        if (!watch_) return;
        timers_->start(after, watch_.get(), [this, call, tag] { callTimer(call, tag); });
    });
}

bool LinuxPowerAssertionService::elsewhere() const { return watch_ && QThread::currentThread() != watch_->thread(); }

void LinuxPowerAssertionService::onServiceThread(std::function<void()> fn) {
    if (!elsewhere()) fn();
    else QMetaObject::invokeMethod(watch_.get(), std::move(fn), Qt::QueuedConnection);
}

void LinuxPowerAssertionService::whenAnswered(QDBusPendingCall call, std::function<void(const QDBusMessage&)> fn,
                                              std::optional<std::chrono::milliseconds> giveUpAfter,
                                              std::function<void()> onGiveUp) {
    // The watcher lives until the answer came (and after the service, for an
    // answer that has to be given back); the deadline dies with the service.
    QObject* owner = watch_.get();
    auto attach = [call, fn, giveUpAfter, onGiveUp, owner, pending = pending_, timers = timers_] {
        std::shared_ptr<TimerSource::Timer> deadline;
        if (giveUpAfter && owner && onGiveUp) deadline = timers->start(*giveUpAfter, owner, onGiveUp);
        auto* watcher = new QDBusPendingCallWatcher(call, pending);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                         [fn, deadline](QDBusPendingCallWatcher* self) {
                             self->deleteLater();
                             // Answered in time: the deadline is over. Answered late: it passed already.
                             if (deadline) deadline->stop();
                             fn(self->reply());
                         });
    };
    onServiceThread(attach);
}

// --- the buses -----------------------------------------------------------------

void LinuxPowerAssertionService::ownerChanged(const QString& name, const QString& owner) {
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        buses_.setOwner(name, owner);
        unknown_.removeAll(name);
        soonRetries_ = kSoonRetries;  // a newcomer may need a moment to export its object
        known = unknown_.isEmpty();
    }
    if (known) reconcileAll(true);
}

std::string LinuxPowerAssertionService::nothingToAsk(AssertionType type) const {
    std::string text = type == AssertionType::preventUserIdleSystemSleep
                           ? "no idle inhibitor on the buses (looked for org.gnome.SessionManager, "
                             "org.freedesktop.PowerManagement, the desktop portal, logind)"
                           : "no screen-saver inhibitor on the session bus (looked for "
                             "org.gnome.SessionManager, org.freedesktop.ScreenSaver)";
    const bool portal = buses_.owned(inhibit::kPortal);
    if (type == AssertionType::preventUserIdleDisplaySleep) {
        if (portal && buses_.owned(inhibit::kPolicyAgent))
            text += "; the desktop portal's display inhibitor does not keep the screen on under KDE";
    } else if (portal)
        text += "; the desktop portal runs, but neither gnome-session nor PowerDevil is there to hold what it is asked";
    return text;
}

bool LinuxPowerAssertionService::refusedHere(const Held& held, const InhibitRoute* route) const {
    const auto it = held.refusedBy.find(route);
    return it != held.refusedBy.end() && !it->second.isEmpty() && it->second == buses_.owner(route->service());
}

// --- asking and giving back ----------------------------------------------------

void LinuxPowerAssertionService::take(const InhibitRoute& route, Held& held) {
    Call call(route.call(held.type, held.reason, buses_));
    call->id = nextCall_++;
    const QDBusMessage message = call->request(*this);
    held.calls.push_back(call);
    const QDBusConnection bus = route.onSystemBus() ? systemBus_ : sessionBus_;
    std::weak_ptr<bool> alive = alive_;
    // Past the deadline the route has failed for its round (NoReply, as a
    // blocking call's timeout); its real answer, when it comes, still counts
    // while the assertion is wanted, and is given back otherwise.
    whenAnswered(
        bus.asyncCall(message, kNoTimeLimit),
        [this, alive, call, session = sessionBus_](const QDBusMessage& r) {
            if (alive.expired()) call->route().giveBack(session, r);
            else answered(call, r);
        },
        std::chrono::milliseconds(kDBusTimeoutMs), [this, alive, call] {
            if (!alive.expired()) overdue(call);
        });
}

void LinuxPowerAssertionService::drop(InhibitCall& call) {
    // A call still on its way: its answer finds no assertion and gives back what it brings.
    if (awaitsReply(call.state)) return;
    call.release(*this);
}

void LinuxPowerAssertionService::want(AssertionType type, const std::string& name) {
    std::lock_guard lock(mutex_);
    if (wanted_.count(type)) return;  // kept under the name it was first wanted with
    Held held{};
    held.type = type;
    held.reason = QString::fromStdString(name);
    if (!systemBus_.isConnected() && !sessionBus_.isConnected()) {
        held.noBus = true;
        held.planned = true;
        held.refusals << QStringLiteral("no D-Bus connection");
    } else if (unknown_.isEmpty() && !elsewhere()) {
        // Until the bus has said who owns what, the routes are chosen when it has.
        planLocked(held);
    }
    held.state = stateOf(held);
    const uint32_t id = nextId_++;
    if (nextId_ == 0) nextId_ = 1;
    const bool planLater = !held.planned && unknown_.isEmpty();
    held_.emplace(id, std::move(held));
    wanted_[type] = id;
    // Asked on the service's own thread: pending until then, as while the buses are read.
    if (planLater)
        onServiceThread([this, alive = std::weak_ptr<bool>(alive_), id] {
            if (!alive.expired()) planWanted(id);
        });
}

void LinuxPowerAssertionService::planLocked(Held& held) {
    held.planned = true;
    const auto routes = plan(held.type);
    if (routes.empty()) held.refusals << QString::fromStdString(nothingToAsk(held.type));
    for (const InhibitRoute* route : routes) take(*route, held);
}

void LinuxPowerAssertionService::planWanted(uint32_t id) {
    std::vector<AssertionType> changed;
    {
        std::lock_guard lock(mutex_);
        const auto it = held_.find(id);
        // Released meanwhile, or planned when the buses changed.
        if (it == held_.end() || it->second.planned || !unknown_.isEmpty()) return;
        planLocked(it->second);
        settleLocked(changed);
    }
    announce(changed, false);
}

void LinuxPowerAssertionService::unwant(AssertionType type) {
    std::lock_guard lock(mutex_);
    auto wanted = wanted_.find(type);
    if (wanted == wanted_.end()) return;
    auto it = held_.find(wanted->second);
    wanted_.erase(wanted);
    if (it == held_.end()) return;
    for (auto& call : it->second.calls) drop(*call);
    held_.erase(it);
}

// --- answers -------------------------------------------------------------------

std::pair<LinuxPowerAssertionService::Held*, LinuxPowerAssertionService::Call>
LinuxPowerAssertionService::findLocked(uint64_t id) {
    for (auto& [key, held] : held_)
        for (const Call& call : held.calls)
            if (call->id == id) return {&held, call};
    return {nullptr, nullptr};
}

void LinuxPowerAssertionService::answered(const Call& call, const QDBusMessage& reply) {
    std::vector<AssertionType> changed;
    bool retry = false;
    {
        std::lock_guard lock(mutex_);
        auto [found, same] = findLocked(call->id);
        if (!found) {
            // Released (or its service lost) while the answer was on its way:
            // given back to the owner that sent it.
            if (!reply.service().isEmpty()) call->owner = reply.service();
            if (reply.type() == QDBusMessage::ReplyMessage) call->read(reply, *this);
            call->state = CallState::granted;  // whatever it brought is given back now
            call->release(*this);
            return;
        }
        Held& held = *found;
        const bool wasLate = call->state == CallState::late;
        const bool wasHeld = anyGranted(held);
        const QString what = routeName(*call);
        QString error;
        if (reply.type() != QDBusMessage::ReplyMessage) {
            error = what + QStringLiteral(": ") + errorText(reply);
            // The name is owned, its object not exported yet (xfce4-power-manager
            // claims the name first): asked again in a moment.
            const QString name = reply.errorName();
            if ((name == QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod") ||
                 name == QStringLiteral("org.freedesktop.DBus.Error.UnknownObject") ||
                 name == QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface")) &&
                soonRetries_ > 0) {
                --soonRetries_;
                retrySoon_ = true;
            }
            call->release(*this);
        } else {
            if (!reply.service().isEmpty()) call->owner = reply.service();
            if (const QString why = call->read(reply, *this); !why.isEmpty()) {
                error = what + QStringLiteral(": ") + why;
                if (!call->refusal().isEmpty()) held.refusedBy[&call->route()] = call->owner;
                call->release(*this);
            } else if (call->needsConfirming(buses_)) {
                // A late one keeps its deadline passed: its grant still counts when it comes.
                call->state = wasLate ? CallState::confirmingLate : CallState::confirming;
                if (!wasLate) startTimer(call->id, kConfirmDeadline, call->confirmingTime());
                call->startConfirming(*this);
            } else {
                call->state = CallState::granted;
            }
        }
        if (!error.isEmpty()) {
            // A late answer's round is over: it tells why, and the route is asked again.
            if (wasLate && !anyAsking(held)) {
                held.refusals.removeAll(what + QStringLiteral(": ") + errorText(inhibit::noReply()));
                held.refusals << error;
                retry = true;
            } else {
                held.roundErrors << error;
            }
            held.calls.erase(std::find(held.calls.begin(), held.calls.end(), call));
        } else if (call->state == CallState::granted) {
            if (!held.everHeld) {
                held.everHeld = true;
            } else if (wasLate && !wasHeld) {
                // Its round ended without it: the hold comes back now.
                logHeldThrough(held, what);
            } else if (!held.initialRound) {
                held.roundAdded = true;
            }
            if (wasLate) {
                held.refusals.clear();
                held.roundStartHadAny = true;  // told above, or by the first acquisition
                dropUnplannedLocked(held);
            }
        }
        if (!anyAsking(held)) retry = roundEndLocked(held) || retry;
        settleLocked(changed);
    }
    announce(changed, retry);
}

void LinuxPowerAssertionService::overdue(const Call& call) {
    std::vector<AssertionType> changed;
    bool retry = false;
    {
        std::lock_guard lock(mutex_);
        auto [held, same] = findLocked(call->id);
        if (held && call->state == CallState::asking) {
            call->state = CallState::late;
            held->roundErrors << routeName(*call) + QStringLiteral(": ") + errorText(inhibit::noReply());
            if (!anyAsking(*held)) retry = roundEndLocked(*held);
        }
        settleLocked(changed);
    }
    announce(changed, retry);
}

void LinuxPowerAssertionService::signalled(const QDBusMessage& message) {
    std::vector<AssertionType> changed;
    bool missing = false;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, held] : held_) {
            const std::vector<Call> calls = held.calls;  // a verdict may take calls out
            for (const Call& call : calls) {
                if (call->state == CallState::granted) continue;
                verdictLocked(held, call, call->signalled(message, *this), missing);
            }
        }
        settleLocked(changed);
    }
    announce(changed, missing);
}

void LinuxPowerAssertionService::callAnswered(uint64_t id, int tag, const QDBusMessage& reply) {
    std::vector<AssertionType> changed;
    bool missing = false;
    {
        std::lock_guard lock(mutex_);
        auto [held, call] = findLocked(id);
        if (held && isConfirming(call->state)) verdictLocked(*held, call, call->answered(tag, reply, *this), missing);
        settleLocked(changed);
    }
    announce(changed, missing);
}

void LinuxPowerAssertionService::callTimer(uint64_t id, int tag) {
    std::vector<AssertionType> changed;
    bool missing = false;
    {
        std::lock_guard lock(mutex_);
        auto [held, call] = findLocked(id);
        if (held && isConfirming(call->state)) {
            if (tag != kConfirmDeadline) verdictLocked(*held, call, call->timer(tag, *this), missing);
            else if (call->state == CallState::confirming) unconfirmedLocked(*held, call, missing);
        }
        settleLocked(changed);
    }
    announce(changed, missing);
}

void LinuxPowerAssertionService::verdictLocked(Held& held, const Call& call, InhibitCall::Verdict verdict,
                                               bool& missing) {
    if (verdict == InhibitCall::Verdict::none) return;
    if (verdict == InhibitCall::Verdict::refused) {
        held.refusedBy[&call->route()] = call->owner;
        failedLocked(held, call, routeName(*call) + QStringLiteral(": ") + call->refusal(), missing);
        return;
    }
    const bool wasHeld = anyGranted(held);
    if (isLate(call->state)) held.refusals.clear();
    call->state = CallState::granted;
    const size_t before = held.calls.size();
    dropUnplannedLocked(held);
    // Held again, or held now through what the desktop listens to instead of a stand-in.
    if (held.everHeld && (!wasHeld || held.calls.size() < before)) logHeldThrough(held, routeName(*call));
    held.everHeld = true;
}

void LinuxPowerAssertionService::unconfirmedLocked(Held& held, const Call& call, bool& missing) {
    // Failed as a route that did not answer in time; a grant that comes after
    // all counts while the assertion is wanted (a release gives it back).
    call->state = CallState::confirmingLate;
    const QString why = routeName(*call) + QStringLiteral(": ") + call->unconfirmed();
    held.refusals << why;
    if (anyAsking(held)) held.roundErrors << why;
    if (!anyGranted(held) && !anyPending(held)) {
        missing = held.everHeld;
        if (held.everHeld && lostLog_.shouldLog())
            qCWarning(log::power()).noquote() << QStringLiteral("%1 assertion not in force: %2")
                                                     .arg(QString::fromLatin1(assertionTypeName(held.type)),
                                                          held.refusals.join("; "));
    }
}

void LinuxPowerAssertionService::failedLocked(Held& held, const Call& call, const QString& why, bool& missing) {
    const char* type = assertionTypeName(held.type);
    held.refusals << why;
    if (anyAsking(held)) held.roundErrors << why;
    held.calls.erase(std::find(held.calls.begin(), held.calls.end(), call));
    // Without any other route the caller reports the failure.
    if (!held.calls.empty() && refusalLog_.shouldLog())
        qCWarning(log::power()).noquote() << QStringLiteral("%1 not granted: %2").arg(QString::fromLatin1(type), why);
    if (held.calls.empty()) {
        missing = held.everHeld;
        if (held.everHeld && lostLog_.shouldLog())
            qCWarning(log::power()).noquote()
                << QStringLiteral("%1 assertion not in force: %2").arg(QString::fromLatin1(type), held.refusals.join("; "));
    }
}

void LinuxPowerAssertionService::logHeldThrough(const Held& held, const QString& routes) {
    lostLog_.reset();
    qCInfo(log::power()).noquote() << QStringLiteral("%1 assertion held through %2")
                                          .arg(QString::fromLatin1(assertionTypeName(held.type)), routes);
}

// --- where each assertion stands ---------------------------------------------------

bool LinuxPowerAssertionService::anyGranted(const Held& held) {
    return std::any_of(held.calls.begin(), held.calls.end(),
                       [](const Call& c) { return c->state == CallState::granted; });
}

bool LinuxPowerAssertionService::anyPending(const Held& held) {
    return !held.planned || std::any_of(held.calls.begin(), held.calls.end(), [](const Call& c) {
               return c->state == CallState::asking || c->state == CallState::confirming;
           });
}

bool LinuxPowerAssertionService::anyAsking(const Held& held) {
    return std::any_of(held.calls.begin(), held.calls.end(), [](const Call& c) { return c->state == CallState::asking; });
}

AssertionStatus LinuxPowerAssertionService::status(AssertionType type) const {
    std::lock_guard lock(mutex_);
    auto wanted = wanted_.find(type);
    if (wanted == wanted_.end()) return {};
    const auto it = held_.find(wanted->second);
    if (it == held_.end()) return {};
    const Held& held = it->second;
    AssertionStatus out{held.state, it->first, held.everHeld, held.noBus, {}, {}};
    if (held.state == AssertionState::held) {
        for (const Call& call : held.calls)
            if (call->state == CallState::granted) out.routes.push_back(call->route().held(held.type));
        return out;
    }
    QStringList parts = held.refusals;
    for (const Call& call : held.calls)
        if (call->state == CallState::asking || call->state == CallState::confirming)
            parts << routeName(*call) + QStringLiteral(": ") + call->awaiting();
    if (parts.isEmpty()) parts << QStringLiteral("no inhibitor service on the bus");
    out.failure = parts.join(QStringLiteral("; ")).toStdString();
    return out;
}

bool LinuxPowerAssertionService::displayHoldAvailable() const {
    std::lock_guard lock(mutex_);
    // Until the bus has answered, nothing says it is not.
    return !unknown_.isEmpty() || !plan(AssertionType::preventUserIdleDisplaySleep).empty();
}

void LinuxPowerAssertionService::setOnChange(std::function<void(AssertionType)> onChange) {
    std::unique_lock lock(mutex_);
    onChange_ = std::move(onChange);
    // A callback running on the service's own thread may still use what the
    // caller is about to take away: wait for it (not from within it).
    if (thread_ && QThread::currentThread() != thread_.get())
        callbacksDone_.wait(lock, [this] { return callbacksRunning_ == 0; });
}

// --- rounds: looking at the buses again ---------------------------------------------

void LinuxPowerAssertionService::reconcileLocked(Held& held, bool& retry) {
    const auto routes = plan(held.type);
    if (!anyAsking(held)) held.roundStartHadAny = anyGranted(held);
    if (!held.planned) {
        held.planned = true;
        if (routes.empty()) held.roundErrors << QString::fromStdString(nothingToAsk(held.type));
    }
    // Inhibitors whose granting service went away (or restarted) are gone with
    // it, or lost in a way of the route's own. An answer still awaited from an
    // owner that is gone is given back when it comes.
    for (auto it = held.calls.begin(); it != held.calls.end();) {
        InhibitCall& call = **it;
        const QString now = buses_.owner(call.route().service());
        if (awaitsReply(call.state)) {
            if (now == call.owner && call.stillMeant(buses_)) ++it;
            else it = held.calls.erase(it);
            continue;
        }
        const bool serviceSame = !now.isEmpty() && now == call.owner;
        if (serviceSame && !call.lost(buses_)) {
            ++it;
            continue;
        }
        drop(call);
        it = held.calls.erase(it);
    }
    // Take what the desktop listens to now; what it no longer does is given back
    // once these have answered.
    for (const InhibitRoute* route : routes) {
        if (std::any_of(held.calls.begin(), held.calls.end(), [&](const Call& c) { return &c->route() == route; }))
            continue;
        if (refusedHere(held, route)) continue;
        take(*route, held);
    }
    if (!anyAsking(held)) retry = roundEndLocked(held) || retry;
}

bool LinuxPowerAssertionService::roundEndLocked(Held& held) {
    const auto routes = plan(held.type);
    // Waiting for a route to come is looked at again at the next retry.
    const bool toAsk = dropUnplannedLocked(held) || anyToAsk(held, routes);
    if (routes.empty() && held.roundErrors.isEmpty() && !anyGranted(held))
        held.roundErrors << QString::fromStdString(nothingToAsk(held.type));
    const QStringList errors = held.roundErrors;
    held.roundErrors.clear();
    if (!errors.isEmpty()) held.refusals = errors;
    const bool initial = held.initialRound;
    const bool added = held.roundAdded;
    held.initialRound = false;
    held.roundAdded = false;
    const char* type = assertionTypeName(held.type);
    if (!anyGranted(held)) {
        // A grant still awaited (the portal's, PowerDevil's listing) decides later.
        if (anyPending(held)) return false;
        // Never granted: every route said no to the request itself, which
        // fails; it stays wanted, so the routes are asked again.
        if (!held.everHeld) return toAsk;
        if (lostLog_.shouldLog())
            qCWarning(log::power()).noquote()
                << QStringLiteral("%1 assertion not in force: %2")
                       .arg(QString::fromLatin1(type),
                            errors.isEmpty() ? (held.refusals.isEmpty() ? QStringLiteral("no inhibitor service on the bus")
                                                                        : held.refusals.join("; "))
                                             : errors.join("; "));
        return toAsk;
    }
    // Held through a fallback while the route the desktop listens to said no (yet).
    if (!errors.isEmpty() && refusalLog_.shouldLog())
        qCWarning(log::power()).noquote() << QStringLiteral("%1 not granted: %2").arg(QString::fromLatin1(type), errors.join("; "));
    if (!initial && (added || !held.roundStartHadAny)) {
        QStringList names;
        for (const Call& call : held.calls)
            if (call->state == CallState::granted) names << routeName(*call);
        logHeldThrough(held, names.join(", "));
    }
    return toAsk;
}

bool LinuxPowerAssertionService::dropUnplannedLocked(Held& held) {
    const auto routes = plan(held.type);
    auto planned = [&](const InhibitRoute& r) { return std::find(routes.begin(), routes.end(), &r) != routes.end(); };
    const bool holding = anyGranted(held);
    // Only once a route the desktop listens to now has granted (on KDE: lists
    // it): until then the one that holds stays (a power manager that restarts
    // answers its first requests before it can take them). With no route at
    // all, a power manager came that offers none of its own, and what holds
    // means something else to it or nothing: it goes, once no route followed
    // within kNoRouteGrace (the name of its inhibitor may come a moment after
    // its own, as xfce4-power-manager's does).
    if (!routes.empty() || !holding || !buses_.desktopPowerManager()) held.noRouteSince.reset();
    else {
        const auto now = timers_->now();
        if (!held.noRouteSince) held.noRouteSince = now;
        if (now - *held.noRouteSince < kNoRouteGrace) return true;
    }
    const bool plannedHeld = std::any_of(held.calls.begin(), held.calls.end(), [&](const Call& c) {
        return c->state == CallState::granted && planned(c->route());
    });
    if (!plannedHeld && !routes.empty()) return false;
    for (auto it = held.calls.begin(); it != held.calls.end();) {
        if (planned((*it)->route())) {
            ++it;
            continue;
        }
        drop(**it);
        it = held.calls.erase(it);
    }
    return false;
}

bool LinuxPowerAssertionService::anyToAsk(const Held& held, const std::vector<const InhibitRoute*>& routes) const {
    return std::any_of(routes.begin(), routes.end(), [&](const InhibitRoute* r) {
        if (refusedHere(held, r)) return false;
        return std::none_of(held.calls.begin(), held.calls.end(), [&](const Call& c) { return &c->route() == r; });
    });
}

AssertionState LinuxPowerAssertionService::stateOf(const Held& held) {
    if (held.noBus) return AssertionState::refused;
    if (anyGranted(held)) return AssertionState::held;
    return anyPending(held) ? AssertionState::pending : AssertionState::refused;
}

void LinuxPowerAssertionService::settleLocked(std::vector<AssertionType>& changed) {
    for (auto& [id, held] : held_) {
        const AssertionState now = stateOf(held);
        if (now == held.state) continue;
        held.state = now;
        changed.push_back(held.type);
    }
}

void LinuxPowerAssertionService::announce(const std::vector<AssertionType>& changed, bool retry) {
    std::function<void(AssertionType)> onChange;
    bool soon = false;
    {
        std::lock_guard lock(mutex_);
        soon = std::exchange(retrySoon_, false);
        onChange = onChange_;
        if (onChange && !changed.empty()) ++callbacksRunning_;
    }
    if (retry || soon) scheduleRetry(soon);
    if (!onChange || changed.empty()) return;
    // Told without a lock held; setOnChange() waits for the count.
    for (AssertionType type : changed) onChange(type);
    {
        std::lock_guard lock(mutex_);
        --callbacksRunning_;
    }
    callbacksDone_.notify_all();
}

void LinuxPowerAssertionService::reconcileAll(bool busChanged) {
    std::vector<AssertionType> changed;
    bool retry = false;
    {
        std::lock_guard lock(mutex_);
        if (!unknown_.isEmpty()) return;
        for (auto& [id, held] : held_) {
            // A route that refused is asked again only once the desktop changed.
            if (busChanged) held.refusedBy.clear();
            reconcileLocked(held, retry);
        }
        settleLocked(changed);
    }
    announce(changed, retry);
}

void LinuxPowerAssertionService::scheduleRetry(bool soon) {
    onServiceThread([this, soon] {
        if (!watch_) return;
        const bool active = retry_ && retry_->isActive();
        if (soon) {
            const std::chrono::milliseconds quick(kSoonRetryMs);
            if (!active || retry_->remaining() > quick) startRetry(quick);
        } else if (!active) {
            startRetry(std::chrono::duration_cast<std::chrono::milliseconds>(kRetryInterval));
        }
    });
}

void LinuxPowerAssertionService::startRetry(std::chrono::milliseconds after) {
    if (retry_) retry_->stop();
    retry_ = timers_->start(after, watch_.get(), [this] { reconcileAll(false); });
}

} // namespace quorvel::platform
