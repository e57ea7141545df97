// The model store's database kernel: plain C++ over SQLite's C API. No Python here;
// callers release the GIL around every call. Every statement takes its values through
// bound parameters; SQL text only ever comes from the constants of the store.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace cim::storage {

// A BLOB value, kept apart from TEXT so that bytes come back as bytes.
struct Blob {
    std::string bytes;
};

// One SQL value: NULL, INTEGER, REAL, TEXT (UTF-8) or BLOB.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
using Row = std::vector<Value>;

// A failure reported by SQLite, with its extended result code and message.
class SqlError : public std::runtime_error {
public:
    SqlError(int code, const std::string &message) : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }
    int primary() const noexcept { return code_ & 0xff; }

private:
    int code_;
};

enum class OpenMode {
    ReadOnly,   // reads: never creates a file
    ReadWrite,  // saves: the file must exist (the set-up created it)
    Create,     // table set-up: creates the file when missing
};

// Wait this long for another connection's lock before giving up with SQLITE_BUSY.
inline constexpr int kBusyTimeoutMs = 5000;

// One connection, closed by its destructor. A write
// transaction left open (an error before commit) is rolled back on close.
class Connection {
public:
    Connection(const std::string &path, OpenMode mode);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // A statement without parameters (schema statements).
    void exec(const char *sql);
    // Runs a statement with bound parameters and returns at most max_rows rows.
    std::vector<Row> query(const char *sql, const Row &params,
                           std::size_t max_rows = std::numeric_limits<std::size_t>::max());
    // Runs a data-changing statement; returns the number of changed rows.
    std::int64_t run(const char *sql, const Row &params);
    // The same for a statement text that lives as long as the program (a literal) and is run
    // again and again (the writer's per-record statements): prepared once per connection.
    std::int64_t run_kept(const char *sql, const Row &params);
    std::int64_t last_insert_rowid() const;

    // BEGIN IMMEDIATE: takes the write lock up front, so concurrent savers queue on the
    // busy timeout instead of failing half-way through their transaction.
    void begin_write();
    void commit();
    void rollback() noexcept;
    void close();

private:
    [[noreturn]] void fail(int rc) const;
    void finalize_kept() noexcept;
    sqlite3 *db_ = nullptr;
    std::vector<std::pair<const char *, sqlite3_stmt *>> kept_;  // by the text's address
    bool in_txn_ = false;
};

// The store's eight tables, in the order the store sets them up.
enum class Table { Model, ModelAttn, Agent, Node, Weight, AccurateCache, Hnsw, HeadMemory };

const char *table_name(Table t);
// CREATE TABLE IF NOT EXISTS statement of the table.
const char *create_statement(Table t);
// CREATE INDEX IF NOT EXISTS statements of the table's indexes, separated by semicolons.
const char *index_statement(Table t);
// Opens a read-only connection, runs one query (at most max_rows rows) and closes.
std::vector<Row> read_rows(const std::string &path, const char *sql, const Row &params,
                           std::size_t max_rows = std::numeric_limits<std::size_t>::max());

// One write transaction on c: inserts a row, retires the older rows of its kind (the retire
// statement tells them from the new row by last_insert_rowid()) and commits. Returns the
// new row's id.
std::int64_t insert_retiring(Connection &c, const char *insert, const Row &row, const char *retire,
                             const Row &retire_params);

// Opens (creating the file when needed), creates the table and closes.
void create_table(const std::string &path, Table t);

// Name of a result code as the host's sqlite3 module reports it ("SQLITE_BUSY").
const char *error_name(int code);

}  // namespace cim::storage
