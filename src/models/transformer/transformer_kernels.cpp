// Baseline build of the encoder kernels and the choice of the table at first use.
#include "models/transformer/transformer_kernels.hpp"

#include <pthread.h>

#include <Eigen/Dense>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>

namespace cim::tk_generic {
#include "models/transformer/transformer_kernels_body.hpp"
}  // namespace cim::tk_generic

namespace cim::tk {

// Defined in transformer_kernels_avx2.cpp and _avx512.cpp (same bodies, other builds).
const Table &kernels_avx2();
const Table &kernels_avx512();

namespace {
bool has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

bool has_avx512() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return has_avx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
#else
    return false;
#endif
}

// 0 baseline, 1 AVX2 with FMA, 2 AVX-512
int isa_level() {
    static const int level = has_avx512() ? 2 : has_avx2() ? 1 : 0;
    return level;
}
}  // namespace

const Table &kernels() {
    static const Table *table = [] {
        static const Table baseline = cim::tk_generic::make_table();
        switch (isa_level()) {
            case 2: return &kernels_avx512();
            case 1: return &kernels_avx2();
            default: return &baseline;
        }
    }();
    return *table;
}

namespace {

// A few helper threads that take chunks of one job at a time. Started on the first job
// (never at import), kept between jobs, and forgotten in a forked child, which starts its own.
// The caller works through the chunks too and then waits by polling counters, never on a
// lock a helper could hold for long; a second caller arriving while a job runs does its own
// chunks alone (same chunks, same code, same results).
class Pool {
public:
    static Pool *get() {
        static std::once_flag once;
        std::call_once(once, [] {
            pthread_atfork(nullptr, nullptr, [] {
                instance() = nullptr;  // the parent's helpers do not exist here
                create_mu() = new std::mutex;
            });
        });
        std::lock_guard<std::mutex> lock(*create_mu());
        if (!instance()) instance() = new Pool(helpers_wanted());  // lives as long as the process
        return instance();
    }

    bool try_run(long n, void (*fn)(void *, long), void *ctx) {
        if (helpers_ == 0) return false;
        std::unique_lock<std::mutex> busy(submit_, std::try_to_lock);
        if (!busy.owns_lock()) return false;
        Job job{fn, ctx, n};
        {
            std::lock_guard<std::mutex> lock(mu_);
            current_ = &job;
            generation_.fetch_add(1, std::memory_order_release);
        }
        if (sleeping_.load(std::memory_order_acquire) > 0) wake_.notify_all();
        job.work();
        {
            std::lock_guard<std::mutex> lock(mu_);
            current_ = nullptr;  // no helper joins from here on
        }
        // A helper still inside a chunk may have lost its processor on a busy machine: after a
        // short spin, give ours away instead of competing with it.
        for (int spin = 0;
             job.done.load(std::memory_order_acquire) < n || job.users.load(std::memory_order_acquire) > 0; ++spin) {
            if (spin < 512)
                pause();
            else
                std::this_thread::yield();
        }
        return true;
    }

private:
    struct Job {
        void (*fn)(void *, long);
        void *ctx;
        long n;
        std::atomic<long> next{0}, done{0};
        std::atomic<int> users{0};
        void work() {
            for (long i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
                fn(ctx, i);
                done.fetch_add(1, std::memory_order_release);
            }
        }
    };

    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }
    explicit Pool(unsigned helpers) : helpers_(helpers) {
        for (unsigned i = 0; i < helpers; ++i) std::thread([this] { loop(); }).detach();
    }
    static Pool *&instance() {
        static Pool *p = nullptr;
        return p;
    }
    static std::mutex *&create_mu() {
        static std::mutex *m = new std::mutex;
        return m;
    }
    static unsigned helpers_wanted() {
        const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        return std::min(hw, 4u) - 1;
    }
    void loop() {
        unsigned long seen = generation_.load(std::memory_order_acquire);
        for (;;) {
            // A short spin first: the passes issue their products back to back.
            // A short spin first (bounded in time, whatever a pause costs on this processor):
            // the passes issue their steps back to back.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(40);
            for (int spin = 1; generation_.load(std::memory_order_acquire) == seen; ++spin) {
                pause();
                if ((spin & 63) == 0 && std::chrono::steady_clock::now() > until) break;
            }
            Job *job = nullptr;
            {
                std::unique_lock<std::mutex> lock(mu_);
                if (generation_.load(std::memory_order_acquire) == seen) {
                    sleeping_.fetch_add(1, std::memory_order_acq_rel);
                    wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
                    sleeping_.fetch_sub(1, std::memory_order_acq_rel);
                }
                seen = generation_.load(std::memory_order_acquire);
                job = current_;
                if (job) job->users.fetch_add(1, std::memory_order_acq_rel);
            }
            if (job) {
                job->work();
                job->users.fetch_sub(1, std::memory_order_acq_rel);
            }
        }
    }

    const unsigned helpers_;
    std::mutex submit_, mu_;
    std::condition_variable wake_;
    Job *current_ = nullptr;
    std::atomic<unsigned long> generation_{0};
    std::atomic<int> sleeping_{0};
};

}  // namespace

void parallel_for(long n, void (*fn)(void *, long), void *ctx) {
    if (n <= 0) return;
    if (n > 1 && std::thread::hardware_concurrency() > 1 && Pool::get()->try_run(n, fn, ctx)) return;
    for (long i = 0; i < n; ++i) fn(ctx, i);
}

const char *kernels_isa() {
    static const char *names[] = {"baseline", "avx2", "avx512"};
    return names[isa_level()];
}

}  // namespace cim::tk
