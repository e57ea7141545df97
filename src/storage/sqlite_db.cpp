/*
 * Runs SQL on SQLite for the model store and defines its tables and indexes. A Connection prepares
 * a statement, binds a Row of typed values, steps it, and turns failing result codes into
 * SqlError. Writes that belong together are placed between begin_write and commit, with rollback
 * on any exception, and insert_retiring is the ready-made form of this. Statements run through
 * run_kept stay prepared on their connection, so they must be finalized before it closes.
 * create_table can be repeated on an existing file, because its statements create only what is
 * absent.
 */
#include "storage/sqlite_db.hpp"

#include <sqlite3.h>

namespace cim::storage {
namespace {

// Finalizes the statement on every way out, including exceptions. A failed prepare leaves st null,
// which sqlite3_finalize accepts.
struct Statement {
    sqlite3_stmt *st = nullptr;
    ~Statement() { sqlite3_finalize(st); }
};

// SQLite numbers parameters from 1, so params[0] goes to index 1. Binding stops at the first
// failure and leaves its code in rc. Too many values end in SQLITE_RANGE, while placeholders
// without a value read as NULL.
void bind_all(sqlite3_stmt *st, const Row &params, int &rc) {
    rc = SQLITE_OK;
    for (std::size_t i = 0; i < params.size() && rc == SQLITE_OK; ++i) {
        const int idx = static_cast<int>(i + 1);
        const Value &v = params[i];
        if (std::holds_alternative<std::monostate>(v)) {
            rc = sqlite3_bind_null(st, idx);
        } else if (auto p = std::get_if<std::int64_t>(&v)) {
            rc = sqlite3_bind_int64(st, idx, *p);
        } else if (auto d = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(st, idx, *d);
        } else if (auto s = std::get_if<std::string>(&v)) {
            // The size is passed explicitly, so text containing zero bytes is bound whole.
            // SQLITE_TRANSIENT makes SQLite take its own copy, so the row need not outlive the
            // call.
            rc = sqlite3_bind_text64(st, idx, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
            const auto &b = std::get<Blob>(v).bytes;
            // data() of an empty string is not a null pointer, so an empty Blob is stored as a
            // zero-length blob and not as NULL.
            rc = sqlite3_bind_blob64(st, idx, b.data(), b.size(), SQLITE_TRANSIENT);
        }
    }
}

// Prepares sql into s and binds params; the first failing result code, or SQLITE_OK.
int prepare_bound(sqlite3 *db, const char *sql, const Row &params, Statement &s) {
    // The handle is written into the caller's Statement, which therefore releases it even when
    // binding fails afterwards.
    int rc = sqlite3_prepare_v2(db, sql, -1, &s.st, nullptr);
    if (rc == SQLITE_OK) bind_all(s.st, params, rc);
    return rc;
}

// Copies the column out, since SQLite's pointers are valid only until the next step or finalize.
// The stored type decides the variant, not the declared column type, and NULL becomes monostate.
Value column_value(sqlite3_stmt *st, int i) {
    switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(st, i));
        case SQLITE_FLOAT:
            return sqlite3_column_double(st, i);
        case SQLITE_TEXT: {
            // The text is fetched before its byte count, so the count refers to the UTF-8 form
            // just returned.
            auto p = reinterpret_cast<const char *>(sqlite3_column_text(st, i));
            return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
        }
        case SQLITE_BLOB: {
            auto p = static_cast<const char *>(sqlite3_column_blob(st, i));
            // SQLite returns a null pointer for a zero-length blob, and std::string must not be
            // built from null, hence the empty literal.
            return Blob{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)))};
        }
        default:
            return std::monostate{};
    }
}

}  // namespace

// Only Create may make a new file. ReadOnly and ReadWrite fail if the path does not exist, so a
// mistyped path does not leave an empty database behind.
Connection::Connection(const std::string &path, OpenMode mode) {
    int flags = SQLITE_OPEN_READWRITE;
    if (mode == OpenMode::ReadOnly) flags = SQLITE_OPEN_READONLY;
    if (mode == OpenMode::Create) flags |= SQLITE_OPEN_CREATE;
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the detailed code and message.
        // Both are read before it is closed. Closing must happen here, because the destructor does
        // not run when a constructor throws.
        int code = db_ ? sqlite3_extended_errcode(db_) : rc;
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SqlError(code, msg);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    if (mode != OpenMode::ReadOnly) {
        // Write-ahead log (kept in the file once set): readers are not blocked by a writer,
        // and a commit is one append. With synchronous=NORMAL a commit survives the process
        // being killed; only a power loss may take back the newest commits. A file that
        // cannot switch (another connection holds it) keeps its mode.
        sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        sqlite3_exec(db_, "PRAGMA journal_size_limit=4194304", nullptr, nullptr, nullptr);
    }
}

// Ends an open transaction and frees the kept statements before closing. Errors are ignored, as a
// destructor should not throw. Use close() to learn of a failure.
Connection::~Connection() {
    rollback();
    finalize_kept();
    if (db_) sqlite3_close_v2(db_);
}

// Always throws. The code and text come from the connection's latest error, so it has to be called
// before another SQLite call on that connection replaces them. Without a handle, the text is
// derived from rc.
void Connection::fail(int rc) const {
    if (!db_) throw SqlError(rc, sqlite3_errstr(rc));
    throw SqlError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

void Connection::exec(const char *sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc);
}

// Returns at most max_rows rows and stops stepping once it has them. With max_rows = 1 the second
// row is never computed, and with 0 the statement is prepared but not run.
std::vector<Row> Connection::query(const char *sql, const Row &params, std::size_t max_rows) {
    Statement s;
    int rc = prepare_bound(db_, sql, params, s);
    if (rc != SQLITE_OK) fail(rc);
    std::vector<Row> rows;
    while (rows.size() < max_rows) {
        rc = sqlite3_step(s.st);
        if (rc == SQLITE_DONE) break;
        // A failure part-way throws, and the rows gathered so far are discarded.
        if (rc != SQLITE_ROW) fail(rc);
        const int n = sqlite3_column_count(s.st);
        Row row;
        row.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) row.push_back(column_value(s.st, i));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Runs a statement to its end, ignoring any rows it yields, and returns the number of rows
// changed. SQLite keeps that count from the latest INSERT, UPDATE or DELETE, so it means nothing
// after other kinds of statement.
std::int64_t Connection::run(const char *sql, const Row &params) {
    Statement s;
    int rc = prepare_bound(db_, sql, params, s);
    if (rc != SQLITE_OK) fail(rc);
    do {
        rc = sqlite3_step(s.st);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) fail(rc);
    return sqlite3_changes64(db_);
}

// Does the same as run() but prepares the statement once per connection and finds it again by its
// SQL on later calls. This suits a small, fixed set of statements, because the search is linear
// and entries stay until finalize_kept().
std::int64_t Connection::run_kept(const char *sql, const Row &params) {
    sqlite3_stmt *st = nullptr;
    for (auto &[text, kept] : kept_)
        if (text == sql) st = kept;
    if (!st) {
        // The persistent flag tells SQLite that the statement will be kept for long and reused,
        // which affects how it allocates memory.
        const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(st);
            fail(rc);
        }
        kept_.emplace_back(sql, st);
    }
    // Left reset and unbound after every run, so it holds no read and no copy of a value.
    struct Reset {
        // In place before the values are bound, so a failed bind is cleaned up as well. When
        // fail() throws, it has already copied the error text by the time this destructor resets
        // the statement.
        sqlite3_stmt *st;
        ~Reset() {
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
        }
    } reset{st};
    int rc;
    bind_all(st, params, rc);
    if (rc != SQLITE_OK) fail(rc);
    do {
        rc = sqlite3_step(st);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) fail(rc);
    return sqlite3_changes64(db_);
}

// Has to run before sqlite3_close, which refuses with SQLITE_BUSY while prepared statements
// remain. Clearing the list prevents a second finalize when close() is followed by the destructor.
void Connection::finalize_kept() noexcept {
    for (auto &[text, st] : kept_) sqlite3_finalize(st);
    kept_.clear();
}

// The value belongs to this connection, so inserts made by other connections do not affect it.
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and not
// between two statements. The flag is set only after success, so a failed begin leaves nothing to
// roll back.
void Connection::begin_write() {
    exec("BEGIN IMMEDIATE");
    in_txn_ = true;
}

// If COMMIT throws, in_txn_ stays true, so the rollback in the caller's handler still ends the
// transaction.
void Connection::commit() {
    exec("COMMIT");
    in_txn_ = false;
}

void Connection::rollback() noexcept {
    // SQLite may already have rolled back by itself after a severe error such as a full disk.
    // Autocommit is then on again, and a further ROLLBACK would only fail.
    if (db_ && in_txn_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    in_txn_ = false;
}

// Closes and reports a failure, which the destructor cannot do. On failure db_ is kept, so the
// destructor still releases it. A second call after success does nothing.
void Connection::close() {
    rollback();
    if (!db_) return;
    finalize_kept();
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) fail(rc);
    db_ = nullptr;
}

// These names must agree with the ones spelled out in the CREATE TABLE and index statements below.
const char *table_name(Table t) {
    switch (t) {
        case Table::Model: return "model_storage";
        case Table::ModelAttn: return "model_attn_storage";
        case Table::Agent: return "agent_attn_storage";
        case Table::Node: return "node_storage";
        case Table::Weight: return "weight_storage";
        case Table::AccurateCache: return "accurate_cache_storage";
        case Table::Hnsw: return "hnsw_weight_storage";
        case Table::HeadMemory: return "head_memory_storage";
    }
    return "";
}

// The weight tables (plain, graph-index and per-head) share one layout.
constexpr const char *kWeightsLayout = R"( (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                memory_name TEXT,
                model_type TEXT,
                weights TEXT,
                is_active INTEGER DEFAULT 0,
                created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
            ))";

// IF NOT EXISTS keeps an existing table and its rows untouched. It also means that a column added
// to this text does not appear in files that already have the table.
const char *create_statement(Table t) {
    switch (t) {
        case Table::Model:
            return R"(CREATE TABLE IF NOT EXISTS model_storage (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                memory_name TEXT,
                model_version TEXT,
                model_type TEXT,
                model_data TEXT,  -- JSON string for dict
                model_binary BLOB,  -- For pickle files
                trained_on TEXT,
                metadata TEXT,  -- JSON for extra info
                is_active INTEGER DEFAULT 0,
                created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
            ))";
        case Table::ModelAttn:
            return R"(CREATE TABLE IF NOT EXISTS model_attn_storage (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                memory_name TEXT,
                model_type TEXT,
                model_data TEXT,
                is_active INTEGER DEFAULT 0,
                created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
            ))";
        case Table::Agent:
            return R"(CREATE TABLE IF NOT EXISTS agent_attn_storage (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                memory_name TEXT,
                model_type TEXT,
                model_attn_data TEXT,
                model_target_pred TEXT,
                agent_id TEXT,
                is_active INTEGER DEFAULT 0,
                created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
            ))";
        case Table::Node:
            return R"(CREATE TABLE IF NOT EXISTS node_storage (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                memory_name TEXT,
                model_type TEXT,
                node_data TEXT,
                node_id TEXT,
                is_active INTEGER DEFAULT 0,
                created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
            ))";
        case Table::Weight: {
            // Joined once and kept in a static, so the pointer returned by c_str() stays valid
            // after the function ends.
            static const std::string sql = std::string("CREATE TABLE IF NOT EXISTS weight_storage") + kWeightsLayout;
            return sql.c_str();
        }
        case Table::AccurateCache:
            return R"(CREATE TABLE IF NOT EXISTS accurate_cache_storage (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                memory_name TEXT,
                cache TEXT,
                is_active INTEGER DEFAULT 0,
                created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
            ))";
        case Table::Hnsw: {
            static const std::string sql = std::string("CREATE TABLE IF NOT EXISTS hnsw_weight_storage") + kWeightsLayout;
            return sql.c_str();
        }
        case Table::HeadMemory: {
            static const std::string sql = std::string("CREATE TABLE IF NOT EXISTS head_memory_storage") + kWeightsLayout;
            return sql.c_str();
        }
    }
    return "";
}

// Saves retire the active rows of a memory name: the (memory_name, is_active) index finds them
// without visiting the memory's history (a weight row's is_active lies past its weights, so a
// scan would read every retired row's overflow pages), and the (memory_name, model_type,
// is_active) one the newest rows that loads read. The retention of per-request rows finds its bound and the
// rows past it through (memory_name, model_type, id), walking index entries only. Indexes are
// added with IF NOT EXISTS, so files made before them open as they are and gain them.
const char *index_statement(Table t) {
    switch (t) {
        case Table::Model:
            // Several statements in one string work because exec() hands them to sqlite3_exec,
            // which runs them in turn. query() and run() would prepare only the first. The last
            // index is partial, so SQLite can use it only for queries that also require
            // model_binary IS NULL.
            return "CREATE INDEX IF NOT EXISTS model_storage_active ON model_storage (memory_name, model_type, is_active);"
                   "CREATE INDEX IF NOT EXISTS model_storage_name_active ON model_storage (memory_name, is_active);"
                   "CREATE INDEX IF NOT EXISTS model_storage_request_rows ON model_storage (memory_name, model_type, id) "
                   "WHERE model_binary IS NULL";
        case Table::ModelAttn:
            return "CREATE INDEX IF NOT EXISTS model_attn_storage_active ON model_attn_storage "
                   "(memory_name, model_type, is_active);"
                   "CREATE INDEX IF NOT EXISTS model_attn_storage_name_active ON model_attn_storage (memory_name, is_active);"
                   "CREATE INDEX IF NOT EXISTS model_attn_storage_request_rows ON model_attn_storage "
                   "(memory_name, model_type, id)";
        case Table::Agent:
            return "CREATE INDEX IF NOT EXISTS agent_attn_storage_active ON agent_attn_storage "
                   "(memory_name, model_type, is_active);"
                   "CREATE INDEX IF NOT EXISTS agent_attn_storage_name_active ON agent_attn_storage (memory_name, is_active);"
                   "CREATE INDEX IF NOT EXISTS agent_attn_storage_request_rows ON agent_attn_storage "
                   "(memory_name, model_type, id)";
        case Table::Node:
            return "CREATE INDEX IF NOT EXISTS node_storage_active ON node_storage (memory_name, model_type, is_active);"
                   "CREATE INDEX IF NOT EXISTS node_storage_name_active ON node_storage (memory_name, is_active);"
                   "CREATE INDEX IF NOT EXISTS node_storage_request_rows ON node_storage (memory_name, model_type, id)";
        case Table::Weight:
            return "CREATE INDEX IF NOT EXISTS weight_storage_active ON weight_storage (memory_name, model_type, is_active);"
                   "CREATE INDEX IF NOT EXISTS weight_storage_name_active ON weight_storage (memory_name, is_active)";
        case Table::AccurateCache:
            // This table has no model_type column, so one index on name and activity is enough.
            return "CREATE INDEX IF NOT EXISTS accurate_cache_storage_active ON accurate_cache_storage "
                   "(memory_name, is_active)";
        case Table::Hnsw:
            return "CREATE INDEX IF NOT EXISTS hnsw_weight_storage_active ON hnsw_weight_storage "
                   "(memory_name, model_type, is_active);"
                   "CREATE INDEX IF NOT EXISTS hnsw_weight_storage_name_active ON hnsw_weight_storage (memory_name, is_active)";
        case Table::HeadMemory:
            return "CREATE INDEX IF NOT EXISTS head_memory_storage_active ON head_memory_storage "
                   "(memory_name, model_type, is_active);"
                   "CREATE INDEX IF NOT EXISTS head_memory_storage_name_active ON head_memory_storage (memory_name, is_active)";
    }
    return "";
}

// Opens its own connection for a single read. The explicit close lets a close failure reach the
// caller, and if the query throws, the destructor cleans up.
std::vector<Row> read_rows(const std::string &path, const char *sql, const Row &params, std::size_t max_rows) {
    Connection c(path, OpenMode::ReadOnly);
    auto rows = c.query(sql, params, max_rows);
    c.close();
    return rows;
}

// Adds the new row and retires the older ones in one transaction, so other connections never see
// the name without an active row in between. With row 7 active, the insert adds row 8 and the
// retire statement sets 7 inactive. That statement must exclude last_insert_rowid() itself, or row
// 8 would be retired too.
std::int64_t insert_retiring(Connection &c, const char *insert, const Row &row, const char *retire,
                             const Row &retire_params) {
    c.begin_write();
    try {
        c.run(insert, row);
        const std::int64_t id = c.last_insert_rowid();
        c.run(retire, retire_params);
        c.commit();
        return id;
    } catch (...) {
        c.rollback();  // a kept connection must not stay inside a failed transaction
        throw;
    }
}

// The table must exist before its indexes can be created. There is no enclosing transaction, but a
// set-up that stopped half-way can be completed by running it again.
void create_table(const std::string &path, Table t) {
    Connection c(path, OpenMode::Create);
    c.exec(create_statement(t));
    c.exec(index_statement(t));
    c.close();
}

const char *error_name(int code) {
    // The low byte of an extended code is its primary code. SQLITE_BUSY_SNAPSHOT, for example, is
    // 517 = 5 + 2 * 256, so the mask leaves 5 and the name is SQLITE_BUSY.
    switch (code & 0xff) {
        case SQLITE_OK: return "SQLITE_OK";
        case SQLITE_ERROR: return "SQLITE_ERROR";
        case SQLITE_INTERNAL: return "SQLITE_INTERNAL";
        case SQLITE_PERM: return "SQLITE_PERM";
        case SQLITE_ABORT: return "SQLITE_ABORT";
        case SQLITE_BUSY: return "SQLITE_BUSY";
        case SQLITE_LOCKED: return "SQLITE_LOCKED";
        case SQLITE_NOMEM: return "SQLITE_NOMEM";
        case SQLITE_READONLY: return "SQLITE_READONLY";
        case SQLITE_INTERRUPT: return "SQLITE_INTERRUPT";
        case SQLITE_IOERR: return "SQLITE_IOERR";
        case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
        case SQLITE_NOTFOUND: return "SQLITE_NOTFOUND";
        case SQLITE_FULL: return "SQLITE_FULL";
        case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
        case SQLITE_PROTOCOL: return "SQLITE_PROTOCOL";
        case SQLITE_EMPTY: return "SQLITE_EMPTY";
        case SQLITE_SCHEMA: return "SQLITE_SCHEMA";
        case SQLITE_TOOBIG: return "SQLITE_TOOBIG";
        case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
        case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
        case SQLITE_MISUSE: return "SQLITE_MISUSE";
        case SQLITE_NOLFS: return "SQLITE_NOLFS";
        case SQLITE_AUTH: return "SQLITE_AUTH";
        case SQLITE_FORMAT: return "SQLITE_FORMAT";
        case SQLITE_RANGE: return "SQLITE_RANGE";
        case SQLITE_NOTADB: return "SQLITE_NOTADB";
        case SQLITE_NOTICE: return "SQLITE_NOTICE";
        case SQLITE_WARNING: return "SQLITE_WARNING";
        default: return "SQLITE_UNKNOWN";
    }
}

}  // namespace cim::storage
