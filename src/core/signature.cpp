#include "core/signature.hpp"

#include <deque>
#include <mutex>
#include <string>

namespace cim {

const char *doc(const char *signature, const char *text) {
    // pybind11 keeps the pointer it is given; a deque never moves its elements.
    static std::deque<std::string> store;
    static std::mutex guard;
    std::string s = std::string(signature) + "\n--\n\n" + (text ? text : "");
    std::lock_guard<std::mutex> lock(guard);
    return store.emplace_back(std::move(s)).c_str();
}

}  // namespace cim
