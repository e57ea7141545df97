// Baseline build of the encoder kernels and the choice of the table at first use.
#include "models/transformer/transformer_kernels.hpp"

#include "core/isa.hpp"

#include <pthread.h>

#include <Eigen/Dense>
#include <algorithm>
#include <atomic>
#include <cmath>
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
// The table of the chosen road, picked at the first kernel call; throws while the
// instruction-set cap is not a valid one (the callers look the table up on their own thread).
struct Picked {
    const Table *table;
    isa::Road road;
};

const Picked &picked() {
    static const Picked p = [] {
        static const Table baseline = cim::tk_generic::make_table();
        switch (isa::chosen()) {
            case isa::Road::avx512: return Picked{&kernels_avx512(), isa::Road::avx512};
            case isa::Road::avx2: return Picked{&kernels_avx2(), isa::Road::avx2};
            default: return Picked{&baseline, isa::Road::portable};
        }
    }();
    return p;
}

const isa::Family kFamily("transformer", [] { return picked().road; });
}  // namespace

const Table &kernels() { return *picked().table; }

namespace {

// A few helper threads that take chunks of one job at a time. Started on the first job
// (never at import), kept between jobs, and forgotten in a forked child, which starts its own.
// Idle helpers sleep on the job counter and the caller sleeps on the count of helpers still
// inside a chunk (futex waits, no spinning): a busy machine gets its processors back between
// jobs. The caller works through the chunks too; a helper that wakes after the caller took
// the last chunk finds no job and sleeps again. A second caller arriving while a job runs does
// its own chunks alone (same chunks, same code, same results).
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
        }
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
        job.work();
        {
            std::lock_guard<std::mutex> lock(mu_);
            current_ = nullptr;  // no helper joins from here on
        }
        // Every chunk is claimed; wait (asleep) for the helpers still inside one.
        for (int users = active_.load(std::memory_order_acquire); users > 0;
             users = active_.load(std::memory_order_acquire))
            active_.wait(users, std::memory_order_acquire);
        return true;
    }

private:
    struct Job {
        void (*fn)(void *, long);
        void *ctx;
        long n;
        std::atomic<long> next{0};
        void work() {
            for (long i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(ctx, i);
        }
    };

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
        std::uint32_t seen = generation_.load(std::memory_order_acquire);
        for (;;) {
            generation_.wait(seen, std::memory_order_acquire);
            Job *job = nullptr;
            {
                std::lock_guard<std::mutex> lock(mu_);
                seen = generation_.load(std::memory_order_acquire);
                job = current_;
                if (job) active_.fetch_add(1, std::memory_order_acq_rel);
            }
            if (job) {
                job->work();  // the job lives until the count below reaches zero
                if (active_.fetch_sub(1, std::memory_order_acq_rel) == 1) active_.notify_one();
            }
        }
    }

    const unsigned helpers_;
    std::mutex submit_, mu_;
    Job *current_ = nullptr;
    std::atomic<std::uint32_t> generation_{0};
    std::atomic<int> active_{0};  // helpers inside the current job's chunks
};

}  // namespace

void parallel_for(long n, void (*fn)(void *, long), void *ctx) {
    if (n <= 0) return;
    if (n > 1 && std::thread::hardware_concurrency() > 1 && Pool::get()->try_run(n, fn, ctx)) return;
    for (long i = 0; i < n; ++i) fn(ctx, i);
}

}  // namespace cim::tk
