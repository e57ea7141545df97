// A watch over the epochs of one Transformer's `train` on the calling thread: after each epoch
// of that model, `stop(epoch)` decides whether the remaining epochs run. Training orchestration
// sets it for one call; a `train` replaced on the class or the instance never consults it.
#pragma once
#include <functional>

namespace cim::transformer {

class ScopedEpochWatch {
public:
    ScopedEpochWatch(const void *model, std::function<bool(long)> stop);
    ~ScopedEpochWatch();
    ScopedEpochWatch(const ScopedEpochWatch &) = delete;
    ScopedEpochWatch &operator=(const ScopedEpochWatch &) = delete;

    // True when a watch of `model` on this thread asks to end training after `epoch`.
    static bool stops(const void *model, long epoch);

private:
    const void *model_;
    std::function<bool(long)> stop_;
    ScopedEpochWatch *outer_;
};

}  // namespace cim::transformer
