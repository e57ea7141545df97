// The per-model lock every model family takes around its native work. Each family keeps
// its mutex where it suits it (a native holder made on demand, the object's C++ part) and
// hands it here; the waiting and the GIL rule live in one place.
#pragma once
#include <mutex>

namespace cim {

// Re-entrant, since a model's methods call one another through the object.
using ModelMutex = std::recursive_mutex;

// Holds one or two model mutexes for its lifetime. A mutex that is free is taken at once;
// otherwise the wait happens with the GIL released, so no thread waits on it while holding
// the GIL. Two mutexes are taken together without risk of deadlock. A null mutex is skipped
// (objects without native state run unlocked).
class ModelLock {
public:
    explicit ModelLock(ModelMutex *mu);
    ModelLock(ModelMutex *a, ModelMutex *b);
    ~ModelLock();
    ModelLock(const ModelLock &) = delete;
    ModelLock &operator=(const ModelLock &) = delete;

private:
    ModelMutex *a_ = nullptr;
    ModelMutex *b_ = nullptr;
};

}  // namespace cim
