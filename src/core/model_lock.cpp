/*
 * Tries the mutexes without blocking first and waits with the GIL released when that fails; the
 * destructor unlocks whatever a_ and b_ hold.
 */
#include "core/model_lock.hpp"

#include "core/pyutil.hpp"

namespace cim {

ModelLock::ModelLock(ModelMutex *mu) : a_(mu) {
    if (!a_ || a_->try_lock()) return;
    MaybeRelease nogil;
    a_->lock();
}

ModelLock::ModelLock(ModelMutex *a, ModelMutex *b) : a_(a), b_(b) {
    if (!a_ || !b_ || a_ == b_) {
        // One null or the same mutex twice becomes a single lock in a_, so it is unlocked once.
        if (!a_) a_ = b_;
        b_ = nullptr;
        if (!a_ || a_->try_lock()) return;
        MaybeRelease nogil;
        a_->lock();
        return;
    }
    // -1 means both were taken; otherwise std::try_lock has already let go of any it got.
    if (std::try_lock(*a_, *b_) == -1) return;
    MaybeRelease nogil;
    std::lock(*a_, *b_);
}

ModelLock::~ModelLock() {
    if (b_) b_->unlock();
    if (a_) a_->unlock();
}

}  // namespace cim
