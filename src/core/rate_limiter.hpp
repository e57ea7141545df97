// Token buckets with lazy refill from wall-clock time: one shared bucket, or one bucket per
// key with a bounded table whose least recently tried key is dropped first. Plain C++:
// the caller supplies the time and serialises calls with the limiter's lock.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cim::rl {

// Non-re-entrant lock that any thread may release (the semantics of a Python lock):
// a second acquire by the holder waits, as it would on threading.Lock.
class BinaryLock {
public:
    void acquire();
    bool try_acquire();
    // Waits at most `seconds` (a negative value waits without bound).
    bool try_acquire_for(double seconds);
    // False when the lock was not held.
    bool release();
    bool locked() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
};

struct Bucket {
    double tokens;
    double last_refill;
};

struct Attempt {
    bool granted = false;
    // Set when the clock moved backward since the bucket's last attempt; the size of the step.
    bool clock_backward = false;
    double backward_by = 0.0;
};

class TokenBuckets {
public:
    // Shared mode starts one full bucket at `now`; per-key mode starts with no bucket.
    TokenBuckets(long long requests_per_minute, bool per_key, long long max_keys, double now);

    bool per_key() const { return per_key_; }
    long long requests_per_minute() const { return rpm_; }
    void set_requests_per_minute(long long rpm) { rpm_ = rpm; }
    long long max_keys() const { return max_keys_; }
    void set_max_keys(long long n) { max_keys_ = n; }

    // Refill from the time since the bucket's last attempt, then take one token if there is one.
    Attempt take_shared(double now);
    Attempt take_keyed(const std::string &key, double now);
    // Drop the bucket whose last attempt is oldest (the earliest created among ties).
    void evict_oldest();

    // Seconds until one token, from the stored count (no refill: an upper bound).
    double wait_shared() const;
    double wait_keyed(const std::string &key) const;

    // Shared bucket state.
    Bucket shared() const { return shared_; }
    void set_shared_tokens(double t) { shared_.tokens = t; }
    void set_shared_last_refill(double t) { shared_.last_refill = t; }

    // Per-key table, in creation order.
    std::size_t tracked_keys() const { return order_.size(); }
    std::vector<std::pair<std::string, Bucket>> buckets() const;

    BinaryLock &lock() { return lock_; }

private:
    Attempt refill_and_take(Bucket &b, double now) const;
    double wait_for(double tokens) const;

    long long rpm_;
    bool per_key_;
    long long max_keys_;
    Bucket shared_{0.0, 0.0};
    // Creation order plus an index by key: O(1) lookup, O(1) removal, ordered scan for eviction.
    std::list<std::pair<std::string, Bucket>> order_;
    std::unordered_map<std::string, std::list<std::pair<std::string, Bucket>>::iterator> index_;
    BinaryLock lock_;
};

}  // namespace cim::rl
