// The exit side of native roads (core/pyutil.hpp's NativeRoad): what a road that waits looks at
// while the program ends, what it throws to leave, and the class binder that makes every method
// of a class a road. Defined in pyutil.cpp, beside the exit machinery.
//
// A road that ends (returns or raises) once the program is ending parks at its door instead of
// going back into Python: the interpreter's finalisation would end the thread at its next
// request for the GIL, through whatever native frames it had entered by then. The program's
// exit waits (at most 2 s) only for roads in flight; a road whose wait could last (a socket, a
// peer, a sleep) waits in slices and leaves through ProgramEnding, so the exit does not wait it
// out.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "core/pyutil.hpp"

namespace cim {
namespace py = pybind11;

// True once the program's exit has begun, on every thread but the one that runs the exit. A
// road that waits (on a socket, a peer, a sleep) looks at it between bounded slices of the wait,
// so the exit never waits out, nor cuts through, a wait that could last.
bool program_ending();
// The program's exit is under way, on a thread other than the one that runs it: from the first
// of the package's exit hooks (the one that stops the link servers still running calls
// exit_begins() before it stops them; the core's own hook, which marks the program as ending,
// comes last). A failure a road meets from then on is the exit's doing (a stop closed the
// socket under it): it says nothing on stderr, and a road that raises parks at its door
// instead of handing the error to a thread that is about to be ended.
void exit_begins();
bool exit_under_way();
// What a road throws when it gives up because the program is ending: it passes `guarded` and
// every handler of the Exception family (across a nested road it is a BaseException of the
// core's own) up to the outermost road's door, which parks the thread. Locks and scopes on the
// way are released as any exception releases them.
struct ProgramEnding {};
// Throws ProgramEnding when program_ending() (parks at once outside any road).
void leave_if_ending();
// What a request the program's exit cut short fails with: a RuntimeError whose text starts with
// kEnding ("[-] The program is ending: " + what), so that no caller takes it for a fault of the
// request and none tries it again.
extern const char *const kEnding;
[[noreturn]] void raise_ending(const std::string &what);

// The road census: every method a RoadClass binds is recorded under its class, so a test can
// compare the class's native methods with its roads (`_core._native_roads(cls)`).
void note_road(py::handle cls, const char *name);

// A property's getter or setter as a road: pybind11 drops a call_guard handed to def_property, so
// an accessor that waits or calls Python is made a guarded function first and handed over as one.
template <class Func>
py::cpp_function road_accessor(Func &&f) {
    return py::cpp_function(std::forward<Func>(f), py::call_guard<NativeRoad>());
}

// A class binder whose every method, constructor included, is a native road: the guard cannot
// be left out of one method, and the census lists each.
template <class T, class... Options>
class RoadClass : public py::class_<T, Options...> {
public:
    using Base = py::class_<T, Options...>;
    using Base::Base;

    template <class Func, class... Extra>
    RoadClass &def(const char *name, Func &&f, const Extra &...extra) {
        Base::def(name, std::forward<Func>(f), py::call_guard<NativeRoad>(), extra...);
        note_road(*this, name);
        return *this;
    }
    template <class... Args, class... Extra>
    RoadClass &def(py::detail::initimpl::constructor<Args...> &&init, const Extra &...extra) {
        Base::def(std::move(init), py::call_guard<NativeRoad>(), extra...);
        note_road(*this, "__init__");
        return *this;
    }
};

}  // namespace cim
