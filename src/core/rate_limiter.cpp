/*
 * Grants or refuses requests by token bucket, and provides the lock that callers hold around those
 * calls. An attempt finds its bucket, refills it from the time elapsed and takes a token if one is
 * whole; the wait queries only read what the last attempt stored.
 */
#include "core/rate_limiter.hpp"

#include <chrono>

namespace cim::rl {

void BinaryLock::acquire() {
    std::unique_lock<std::mutex> g(m_);
    // The predicate is rechecked after each wake-up, so a spurious wake or a lock retaken
    // meanwhile just waits again.
    cv_.wait(g, [this] { return !held_; });
    held_ = true;
}

bool BinaryLock::try_acquire() {
    std::lock_guard<std::mutex> g(m_);
    if (held_) return false;
    held_ = true;
    return true;
}

bool BinaryLock::try_acquire_for(double seconds) {
    if (seconds < 0) {
        // Delegated before m_ is taken, because acquire() locks m_ itself.
        acquire();
        return true;
    }
    std::unique_lock<std::mutex> g(m_);
    auto span = std::chrono::duration<double>(seconds);
    if (!cv_.wait_for(g, span, [this] { return !held_; })) return false;
    held_ = true;
    return true;
}

bool BinaryLock::release() {
    {
        std::lock_guard<std::mutex> g(m_);
        if (!held_) return false;
        held_ = false;
    }
    // Notified after m_ is dropped, so the woken thread need not block on it; one is enough, since
    // only one can take the lock.
    cv_.notify_one();
    return true;
}

bool BinaryLock::locked() const {
    std::lock_guard<std::mutex> g(m_);
    return held_;
}

TokenBuckets::TokenBuckets(long long requests_per_minute, bool per_key, long long max_keys, double now)
    : rpm_(requests_per_minute), per_key_(per_key), max_keys_(max_keys) {
    if (!per_key_) shared_ = Bucket{static_cast<double>(rpm_), now};
}

Attempt TokenBuckets::refill_and_take(Bucket &b, double now) const {
    Attempt a;
    double elapsed = now - b.last_refill;
    if (elapsed < 0) {
        // The wall clock stepped back: that interval earns nothing.
        a.clock_backward = true;
        a.backward_by = -elapsed;
        elapsed = 0.0;
    }
    const double cap = static_cast<double>(rpm_);
    // At 120 requests per minute, 0.25 tokens and 0.5 s elapsed give 0.25 + 0.5 * 120 / 60 = 1.25:
    // one is taken, 0.25 stays.
    const double refilled = b.tokens + elapsed * cap / 60.0;
    b.tokens = refilled < cap ? refilled : cap;
    // Moved on every attempt, refused ones included, so fractional tokens keep accruing.
    b.last_refill = now;
    if (b.tokens >= 1) {
        b.tokens -= 1;
        a.granted = true;
    }
    return a;
}

Attempt TokenBuckets::take_shared(double now) { return refill_and_take(shared_, now); }

Attempt TokenBuckets::take_keyed(const std::string &key, double now) {
    auto it = index_.find(key);
    if (it == index_.end()) {
        if (static_cast<long long>(order_.size()) >= max_keys_) evict_oldest();
        order_.emplace_back(key, Bucket{static_cast<double>(rpm_), now});
        // List iterators survive insertions and removals of other elements, so the index can keep
        // them.
        it = index_.emplace(key, std::prev(order_.end())).first;
    }
    return refill_and_take(it->second->second, now);
}

void TokenBuckets::evict_oldest() {
    if (order_.empty()) return;
    auto victim = order_.begin();
    for (auto it = std::next(order_.begin()); it != order_.end(); ++it)
        if (it->second.last_refill < victim->second.last_refill) victim = it;
    // The index entry goes first: its key is read from the list node that the next line destroys.
    index_.erase(victim->first);
    order_.erase(victim);
}

double TokenBuckets::wait_for(double tokens) const {
    if (tokens >= 1) return 0.0;
    return (1 - tokens) / (static_cast<double>(rpm_) / 60.0);
}

double TokenBuckets::wait_shared() const { return wait_for(shared_.tokens); }

double TokenBuckets::wait_keyed(const std::string &key) const {
    auto it = index_.find(key);
    // An untracked key would start with a full bucket, so it is measured as one.
    if (it == index_.end()) return wait_for(static_cast<double>(rpm_));
    return wait_for(it->second->second.tokens);
}

std::vector<std::pair<std::string, Bucket>> TokenBuckets::buckets() const {
    return {order_.begin(), order_.end()};
}

}  // namespace cim::rl
