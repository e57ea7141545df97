// Where work inside OpenSSL runs: with the GIL or without it (CryptoRelease).
#pragma once
#include <cstddef>

#include "core/pyutil.hpp"

namespace cim {

// Work inside OpenSSL over `bytes` of input (a frame's seal, a signature), run where it costs
// least: from kCryptoReleaseBytes on through CryptoRelease, so that other threads run meanwhile;
// a smaller input under the GIL. Under many threads each hand-over of the GIL costs its thread a
// turn behind the others, far longer than the HMAC of a few kilobytes; and work under the GIL
// needs no wait of the exit, which cannot finalise the interpreter while a thread holds it.
inline constexpr std::size_t kCryptoReleaseBytes = 64 * 1024;

template <class Work>
decltype(auto) crypto_work(std::size_t bytes, Work &&work) {
    if (bytes < kCryptoReleaseBytes) return work();
    CryptoRelease nogil;
    return work();
}

}  // namespace cim
