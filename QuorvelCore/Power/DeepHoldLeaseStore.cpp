/*
 * Keeps the helper's deep-hold lease. acquire disables system sleep through a
 * SystemPowerControlling unless sleep was already disabled. acquire and renew push the expiry
 * forward, and release and the watchdog restore the original setting. The lease is a
 * DeepHoldStateRecord guarded by lock_ and mirrored to an optional JSON state file, so a restarted
 * helper can end, retake or drop a lease left behind. Writes are spaced by
 * kStateWriteSpacingSeconds except when the holding flag flips. flushPending and
 * secondsUntilPendingWork let the caller's loop write deferred changes and emit the rate-limited
 * log summaries.
 */
#include "Power/DeepHoldLeaseStore.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

#include "Foundation/Log.h"
#include "Foundation/Numbers.h"
#include "Foundation/OutsideFile.h"
#include "Foundation/TemporaryFiles.h"

namespace quorvel {

namespace {

std::optional<std::string> readWholeFile(const std::string& path) {
    // The record is a few hundred bytes; anything huge is not ours.
    OutsideFileRead file = readOutsideFile(path, 1u << 20);
    if (!file.ok()) return std::nullopt;
    return std::move(file.bytes);
}

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace

// Turns the 20-character ISO form into a date and time separated by a space, drops the trailing Z
// and appends " +0000". Any other length is returned unchanged.
std::string defaultDateText(Date date) {
    std::string iso = date.iso8601();  // "YYYY-MM-DDTHH:MM:SSZ"
    if (iso.size() == 20) {
        iso[10] = ' ';
        iso.pop_back();
        iso += " +0000";
    }
    return iso;
}

Json DeepHoldStateRecord::toJson() const {
    Json j = Json::object();
    j["isHolding"] = isHolding;
    json::putOptional(j, "activeLeaseId", activeLeaseId);
    // A non-finite expiry is not written, so it reads back as absent.
    if (expiresAt && std::isfinite(expiresAt->secondsSince2001())) j["expiresAt"] = expiresAt->secondsSince2001();
    j["originalSleepDisabled"] = originalSleepDisabled;
    if (ownerUid) j["ownerUid"] = *ownerUid;
    return j;
}

DeepHoldStateRecord DeepHoldStateRecord::fromJson(const Json& j) {
    if (!j.is_object()) throw JsonDecodeError("Expected the state to be a JSON object");
    DeepHoldStateRecord r;
    r.isHolding = json::requireBool(j, "isHolding");
    r.activeLeaseId = json::optionalString(j, "activeLeaseId");
    r.expiresAt = json::optionalDate2001(j, "expiresAt");
    r.originalSleepDisabled = json::requireBool(j, "originalSleepDisabled");
    if (auto uid = json::optionalInt64(j, "ownerUid")) {
        // A uid outside 0…UINT32_MAX rejects the whole record, which the constructor then treats
        // as having no file.
        if (*uid < 0 || *uid > static_cast<int64_t>(UINT32_MAX)) throw JsonDecodeError("Key 'ownerUid': out of range");
        r.ownerUid = static_cast<uint32_t>(*uid);
    }
    return r;
}

double DeepHoldLeaseStore::effectiveTtl(double ttl) {
    // NaN, and any value below the minimum, give the minimum; values above the maximum give the
    // maximum.
    if (std::isnan(ttl) || ttl < kMinimumTtlSeconds) return kMinimumTtlSeconds;
    if (ttl > kMaximumTtlSeconds) return kMaximumTtlSeconds;
    return ttl;
}

DeepHoldLeaseStore::DeepHoldLeaseStore(std::unique_ptr<SystemPowerControlling> powerController,
                                       std::optional<std::string> stateFilePath, std::shared_ptr<Clock> clock)
    : powerController_(std::move(powerController)),
      clock_(clock ? std::move(clock) : Clock::system()),
      stateFilePath_(std::move(stateFilePath)) {
    std::optional<DeepHoldStateRecord> loaded;
    if (stateFilePath_) {
        // Leftover temporaries from an interrupted atomic write are removed before reading.
        removeStaleTemporaries(*stateFilePath_);
        if (auto text = readWholeFile(*stateFilePath_)) {
            if (auto j = parseJson(*text)) {
                // A file that cannot be read, is not JSON or fails to decode is treated like no
                // file; the exception is discarded.
                try {
                    loaded = DeepHoldStateRecord::fromJson(*j);
                } catch (const std::exception&) {
                }
            }
        }
    }
    if (!loaded) {
        // With no record, the current setting is taken as the original. saved_ stays empty and
        // lastWriteAt_ unset, so the first saveState writes.
        state_.originalSleepDisabled = powerController_->readSleepDisabled();
        return;
    }
    state_ = *loaded;
    // Matching saved_ to the loaded record means saveState writes nothing until state_ differs
    // from the file.
    saved_ = *loaded;
    if (!state_.isHolding) return;
    // A lease that expired while no helper ran ends now, before any request
    // (an acquire would otherwise extend a hold that holds nothing).
    if (state_.expiresAt && clock_->now() >= *state_.expiresAt) {
        // checkWatchdog takes lock_ itself, then releases the hold and saves.
        checkWatchdog();
        return;
    }
    // A lease still in force when the previous process ended: the hold ended
    // with that process (logind closes its inhibitor), so take it again.
    if (state_.originalSleepDisabled) return;
    // Reached only when this lease had disabled sleep, so sleep is disabled again; when sleep was
    // already disabled before the lease, nothing is retaken.
    if (powerController_->writeSleepDisabled(true)) {
        qCInfo(log::helperLease()).noquote()
            << QStringLiteral("Disabled sleep again for lease %1, still in force").arg(log::q(log::escaped(state_.activeLeaseId.value_or(""))));
    } else {
        qCCritical(log::helperLease()).noquote()
            << QStringLiteral("Could not disable sleep again for lease %1; dropping it").arg(log::q(log::escaped(state_.activeLeaseId.value_or(""))));
        // originalSleepDisabled is kept. Holding flips from the saved true, so saveState writes at
        // once.
        state_.isHolding = false;
        state_.activeLeaseId.reset();
        state_.expiresAt.reset();
        state_.ownerUid.reset();
        saveState();
    }
}

DeepHoldStateRecord DeepHoldLeaseStore::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

DeepSleepStatus DeepHoldLeaseStore::status() {
    std::lock_guard guard(lock_);
    DeepSleepStatus s;
    s.isHelperInstalled = true;
    s.isDeepHoldActive = state_.isHolding;
    // The lease id and expiry are reported only while holding; the current sleep setting is read
    // live on each call.
    if (state_.isHolding) {
        s.activeLeaseId = state_.activeLeaseId;
        s.leaseExpiresAt = state_.expiresAt;
    }
    s.originalSleepDisabledState = state_.originalSleepDisabled;
    s.currentSystemSleepDisabled = powerController_->readSleepDisabled();
    return s;
}

bool DeepHoldLeaseStore::acquire(const std::string& leaseId, double ttlSeconds, uint32_t ownerUid) {
    std::lock_guard guard(lock_);
    const Date now = clock_->now();
    // When the per-uid budget is exhausted, lines are demoted or skipped and later counted in
    // flushPending's summaries.
    const bool verbose = logBudget_.admit(ownerUid, now.secondsSince1970());
    const Date expiry = now + effectiveTtl(ttlSeconds);
    // An existing hold is taken over by any lease id and owner. The sleep setting is not touched,
    // and the original flag is kept.
    if (state_.isHolding) {
        // The application asks again at every evaluation: only a new lease id is worth an info line.
        const bool sameLease = state_.activeLeaseId == leaseId;
        state_.activeLeaseId = leaseId;
        state_.expiresAt = expiry;
        state_.ownerUid = ownerUid;
        if (sameLease || !verbose)
            qCDebug(log::helperLease()).noquote() << QStringLiteral("Renewed existing deep hold with lease %1").arg(log::q(log::escaped(leaseId)));
        else
            qCInfo(log::helperLease()).noquote() << QStringLiteral("Renewed existing deep hold with lease %1").arg(log::q(log::escaped(leaseId)));
    } else {
        const bool original = powerController_->readSleepDisabled();
        // A lease that does not keep the computer awake would be a lie: record nothing.
        if (!original && !powerController_->writeSleepDisabled(true)) return false;
        state_.isHolding = true;
        state_.activeLeaseId = leaseId;
        state_.expiresAt = expiry;
        state_.originalSleepDisabled = original;
        state_.ownerUid = ownerUid;
        if (verbose)
            qCInfo(log::helperLease()).noquote()
                << QStringLiteral("Acquired deep hold lease %1 (TTL: %2s, original: %3)")
                       .arg(log::q(log::escaped(leaseId)))
                       .arg(clampToInt64(std::trunc(ttlSeconds)))
                       .arg(boolText(original));
    }
    saveState();
    return true;
}

bool DeepHoldLeaseStore::renew(const std::string& leaseId, double ttlSeconds, uint32_t uid) {
    std::lock_guard guard(lock_);
    // Any lease id is accepted and becomes the active one. ownerUid is left unchanged.
    if (!state_.isHolding) return false;
    const Date now = clock_->now();
    const bool verbose = logBudget_.admit(uid, now.secondsSince1970());
    state_.activeLeaseId = leaseId;
    state_.expiresAt = now + effectiveTtl(ttlSeconds);
    saveState();
    if (verbose)
        qCDebug(log::helperLease()).noquote() << QStringLiteral("Renewed lease %1 until %2")
                                                     .arg(log::q(log::escaped(leaseId)), log::q(defaultDateText(*state_.expiresAt)));
    return true;
}

bool DeepHoldLeaseStore::release(const std::optional<std::string>& leaseId, uint32_t uid) {
    std::lock_guard guard(lock_);
    // Releasing when nothing is held succeeds.
    if (!state_.isHolding) return true;
    const bool verbose = logBudget_.admit(uid, clock_->now().secondsSince1970());
    // Only a mismatch between two known ids is refused. A request without an id, or a hold without
    // a recorded id, ends the hold.
    if (leaseId && state_.activeLeaseId && *leaseId != *state_.activeLeaseId) {
        if (verbose)
            qCCritical(log::helperLease()).noquote()
                << QStringLiteral("Release request for lease %1 ignored, active is %2")
                       .arg(log::q(log::escaped(*leaseId)), log::q(log::escaped(*state_.activeLeaseId)));
        return false;
    }
    internalRelease(verbose);
    saveState();
    return true;
}

bool DeepHoldLeaseStore::checkWatchdog() {
    std::lock_guard guard(lock_);
    // A hold without an expiry is never ended here.
    if (!state_.isHolding || !state_.expiresAt) return false;
    const Date now = clock_->now();
    if (now < *state_.expiresAt) {
        // maintain is called only while this lease is the one keeping sleep disabled.
        if (!state_.originalSleepDisabled) powerController_->maintain();
        return false;
    }
    qCCritical(log::helperLease()).noquote()
        << QStringLiteral("Lease expired at %1 (current time: %2). Watchdog releasing deep hold!")
               .arg(log::q(defaultDateText(*state_.expiresAt)), log::q(defaultDateText(now)));
    internalRelease(true);
    saveState();
    return true;
}

void DeepHoldLeaseStore::internalRelease(bool verbose) {
    if (!state_.isHolding) return;
    // Sleep is re-enabled only if this lease disabled it. The result of the write is not checked,
    // and the lease ends either way.
    if (state_.originalSleepDisabled) {
        if (verbose) qCInfo(log::helperLease()) << "Prior state was already sleep disabled, leaving untouched";
    } else {
        powerController_->writeSleepDisabled(false);
        if (verbose) qCInfo(log::helperLease()) << "Restored system sleep state to original: sleep enabled";
    }
    state_.isHolding = false;
    state_.activeLeaseId.reset();
    state_.expiresAt.reset();
    state_.ownerUid.reset();
}

// Due on the first write, when the clock has gone backwards, or once the spacing has passed: last
// write at 100 s with spacing S is due again at 100 + S.
bool DeepHoldLeaseStore::writeDue(Date now) const {
    return !lastWriteAt_ || now < *lastWriteAt_ ||
           now.secondsSince1970() - lastWriteAt_->secondsSince1970() >= kStateWriteSpacingSeconds;
}

bool DeepHoldLeaseStore::savePending() const {
    // Without a state file nothing is ever pending.
    if (!stateFilePath_) return false;
    // Without a known file content nothing changed until a write was tried,
    // and that write failed.
    return saved_ ? *saved_ != state_ : lastWriteAt_.has_value();
}

void DeepHoldLeaseStore::saveState() {
    if (!stateFilePath_ || (saved_ && *saved_ == state_)) return;
    const Date now = clock_->now();
    // The start and the end of a lease are written at once: a lease that ended
    // must not come back after a restart, and a lease that started must be
    // known to the next process, or it would take the setting this lease
    // changed (which outlives the process) for the original and never give
    // sleep back.
    const bool holdingChanged = saved_ && saved_->isHolding != state_.isHolding;
    // Otherwise the change stays pending until flushPending finds the spacing has passed.
    if (holdingChanged || writeDue(now)) writeState(now);
}

void DeepHoldLeaseStore::writeState(Date now) {
    // Set before trying, so failed writes are spaced too.
    lastWriteAt_ = now;
    if (writeFileAtomically(*stateFilePath_, dumpJson(state_.toJson()))) {
        saved_ = state_;
        if (lastSaveError_ != 0)
            qCInfo(log::helperLease()).noquote()
                << QStringLiteral("Saved the helper state to %1 again").arg(log::q(log::escaped(*stateFilePath_)));
        lastSaveError_ = 0;
        return;
    }
    // errno is read right after the failure, before any logging can change it.
    const int err = errno;
    // Tried again at the next change, or when the spacing allows.
    if (err == lastSaveError_) return;
    lastSaveError_ = err;
    qCCritical(log::helperLease()).noquote()
        << QStringLiteral("Failed to save the helper state to %1: %2")
               .arg(log::q(log::escaped(*stateFilePath_)), log::q(log::errnoText(err)));
}

void DeepHoldLeaseStore::flushPending(bool all) {
    std::lock_guard guard(lock_);
    const Date now = clock_->now();
    // all forces a pending write regardless of spacing and takes every summary, not only the due
    // ones.
    if (savePending() && (all || writeDue(now))) writeState(now);
    for (const auto& s : logBudget_.takeDueSummaries(now.secondsSince1970(), all))
        qCInfo(log::helperLease()).noquote()
            << QStringLiteral("%1 more lease %2 of uid %3 in the last minute, not logged one by one")
                   .arg(s.notLogged)
                   .arg(s.notLogged == 1 ? QStringLiteral("request") : QStringLiteral("requests"))
                   .arg(s.uid);
}

std::optional<double> DeepHoldLeaseStore::secondsUntilPendingWork() const {
    std::lock_guard guard(lock_);
    const double now = clock_->now().secondsSince1970();
    std::optional<double> next;
    if (savePending())
        next = lastWriteAt_ ? lastWriteAt_->secondsSince1970() + kStateWriteSpacingSeconds - now : 0.0;
    // The earlier of the write time and the next summary time wins.
    if (auto summary = logBudget_.nextSummaryAt()) next = std::min(next.value_or(*summary - now), *summary - now);
    // Overdue work reports 0. nullopt means nothing is pending.
    if (next) next = std::max(*next, 0.0);
    return next;
}

} // namespace quorvel
