// Native access to a PerHeadMemory for the models that read it inside their attention.
//
//   // GIL held; Q is the (B, H, S, D) float64 query buffer of the forward pass.
//   auto [K_mem, V_mem, mask] = cim::per_head_retrieve(self.attr("memory"), Q, B, H, S, D);
//
// or, to search from inside native work that runs without the GIL:
//
//   auto snap = cim::HeadMemorySnapshot::take(memory, H);      // GIL held
//   if (snap) { MaybeRelease r; snap->retrieve(Q, B, S, D, K_mem, V_mem, mask); }
//   snap.reset();                                              // GIL held again
//
// Both give exactly what PerHeadMemory.retrieve gives for the same queries.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <tuple>

namespace cim {
namespace py = pybind11;

struct SnapshotState;

// A read-only picture of the memory's heads: each head's native index (held shared, so
// writes wait until the snapshot is dropped) and its stored value rows. It keeps every
// object it points into alive.
class HeadMemorySnapshot {
public:
    // GIL held. H is the head-axis length of the queries to come. Returns nullptr when
    // the memory is not a PerHeadMemory whose heads are all native indexes (a stand-in or
    // a Python subclass must be called through its `retrieve`). Raises what `retrieve`
    // would raise for H (IndexError for a head the memory does not have, ValueError for
    // an unknown metric or a key width that differs from D).
    static std::unique_ptr<HeadMemorySnapshot> take(py::handle memory, int64_t H, int64_t D);

    // GIL not needed. Q is C-contiguous (B, H, S, D); the outputs are zero-filled float32
    // buffers: K_mem and V_mem (B, H, S, memory_k, D), mask (B, H, S, memory_k).
    // threads <= 0 picks a count from the machine and the amount of work.
    void retrieve(const float *Q, int64_t B, int64_t S, int64_t D, float *K_mem, float *V_mem, float *mask,
                  int threads = 0) const;
    void retrieve(const double *Q, int64_t B, int64_t S, int64_t D, float *K_mem, float *V_mem, float *mask,
                  int threads = 0) const;

    int64_t memory_k() const;
    int64_t heads() const;

    // Drops its references and locks: destroy it with the GIL held.
    ~HeadMemorySnapshot();

private:
    HeadMemorySnapshot();
    std::unique_ptr<SnapshotState> s_;
};

// GIL held on entry. Same result as memory.retrieve(Q) for the (B, H, S, D) float64
// buffer Q: (K_mem, V_mem, mem_mask) as new float32 arrays. The searches run with the GIL
// released, in parallel where the machine has cores; a memory that is not a native
// PerHeadMemory is called through its own `retrieve`.
std::tuple<py::object, py::object, py::object> per_head_retrieve(py::handle memory, const double *Q, int64_t B,
                                                                 int64_t H, int64_t S, int64_t D);

}  // namespace cim
