// The instruction set the kernels run with. Kernel families that are built for several
// instruction sets (the baseline, AVX2 with FMA, AVX-512) take the widest one that the
// processor runs, the family has a build for, and the cap allows: CIM_KERNEL_ISA, read once
// at the first kernel call, is one of "avx512", "avx2", "portable" (unset or empty: no cap),
// so the tests can run every road a machine may take. A cap above the machine's best is the
// machine's best. Plain C++: no pybind11 here.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace cim::isa {

// Ordered: a wider road compares greater.
enum class Road : int { portable = 0, avx2 = 1, avx512 = 2 };

inline constexpr const char *kCapVariable = "CIM_KERNEL_ISA";

const char *name(Road r);

// The widest road this processor and its operating system run: AVX-512 (F, DQ, VL, BW with
// AVX2 and FMA), AVX2 with FMA, or the portable baseline.
Road machine();

// The road a family takes: the machine's best, capped by CIM_KERNEL_ISA and by the widest
// build the family has. Throws std::invalid_argument, naming the variable and the values it
// takes, while the variable holds anything else. Kernels call it on the calling thread before
// they hand work to helper threads, so that the error reaches the caller.
Road chosen(Road widest_built = Road::avx512);

// The cap in force ("" when none); throws as chosen() does.
std::string cap();

// A family that picks its road names itself here (from a static registrar: no work at load
// time), so that the tests can read which road each one takes.
using RoadFn = Road (*)();
struct Family {
    Family(const char *name, RoadFn road);
};
// (family, road) for every registered family, in name order; throws as chosen() does.
std::vector<std::pair<std::string, Road>> family_roads();

}  // namespace cim::isa
