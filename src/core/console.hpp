// The console beyond print_line (core/pyutil.hpp): text without a newline of its own, and lines
// a call keeps back. Implemented beside print_line, which writes through the same keep.
#pragma once
#include <string>

namespace cim {

// `text` followed by `end` instead of a newline (a progress mark the next one overwrites, lines
// replayed as they were kept): through Python's print, or into the calling thread's innermost
// KeptLines, as print_line does.
void print_text(const std::string &text, const char *end, bool flush = false);

// A line that must be read on its own (what another thread may print beside a progress mark):
// print_line, after a line end of its own when the package's last console write left its line
// open. Kept lines are kept as print_line keeps them.
void print_own_line(const std::string &text);

// Lines a call keeps back: while one lives, what the package prints on the thread that made it
// goes into it, and other threads print as usual. sys.stdout is never replaced: it is the whole
// process's, so a swap would take other threads' lines and could leave the program's stream
// replaced, or freed under a print in flight. Nested keeps take the innermost. Made, finished and
// destroyed on one thread, with the GIL held.
class KeptLines {
public:
    KeptLines();
    ~KeptLines();
    KeptLines(const KeptLines &) = delete;
    KeptLines &operator=(const KeptLines &) = delete;
    // Stops keeping (lines go where they went before it) and hands over what it kept.
    std::string finish();

private:
    friend void print_text(const std::string &text, const char *end, bool flush);
    std::string text_;
    KeptLines *outer_;
    bool open_ = true;
};

}  // namespace cim
