// The model store's kept connection and its writer of per-request records: plain C++,
// no Python. A store object keeps one connection to its file, used under the object's lock;
// per-request records are queued and written in batches by one process-wide writer thread,
// or by the caller at a save point (any other operation of a store on the same file, an
// explicit flush, interpreter exit). Callers release the GIL around every call here.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/sqlite_db.hpp"

namespace cim::storage {

// The tables per-request records go to.
enum class RecordKind { ModelDict, AttnDict, PeerNeeds, Node };

// The insert of a record of the kind, and the statement retiring the memory's other active
// rows of its table (the new row is told apart by last_insert_rowid()).
const char *insert_sql(RecordKind k);
const char *retire_sql(RecordKind k);

struct PendingRow {
    RecordKind kind;
    Row values;         // the insert's parameters, in the order of the kind's insert statement
    Value memory_name;  // retire and retention key
    Value model_type;
    std::int64_t keep = 1;  // rows of this kind kept per memory name and model type
    int attempts = 0;
    // When set, the text of parameter `rendered_at` is made by this function when the row is
    // written (on the writer thread; it touches no Python).
    std::function<std::string()> render;
    std::size_t rendered_at = 0;
};

// Rows queued per store before the caller writes them itself instead of waiting for the writer.
inline constexpr std::size_t kMaxPendingRows = 512;

class StoreDb {
public:
    explicit StoreDb(std::string path) : path_(std::move(path)) {}
    ~StoreDb();
    StoreDb(const StoreDb &) = delete;
    StoreDb &operator=(const StoreDb &) = delete;

    const std::string &path() const { return path_; }

    // Runs f(Connection&) on the kept connection under the store's lock, after writing the
    // rows still queued (so every operation sees, and is ordered after, earlier records).
    // The connection is (re)opened when missing or when the file at the path was replaced.
    template <class F>
    auto with(F &&f) -> decltype(f(std::declval<Connection &>())) {
        std::lock_guard<std::mutex> g(mu_);
        try {
            write_pending_locked();
        } catch (const std::exception &) {
            // kept for take_error(); the operation itself goes on
        }
        Connection &c = kept_locked();
        return f(c);
    }

    // Runs f(Connection&) on the kept connection under the store's lock without writing the
    // queued rows first; `queued(rows)` is asked first, under the same lock (so no write of
    // this store is half done), and f runs only when it answers false. For reads that may
    // consult the queue instead of making a save point.
    template <class Q, class F>
    bool read_or_queued(Q &&queued, F &&f) {
        std::lock_guard<std::mutex> g(mu_);
        {
            std::lock_guard<std::mutex> q(qmu_);
            if (queued(static_cast<const std::deque<PendingRow> &>(queue_))) return true;
        }
        return f(kept_locked());
    }

    // Queues one record; writes the queue at once when it is full or the writer has stopped.
    // Answers whether rows are left queued for the writer.
    bool enqueue(PendingRow row);
    // Writes every queued row now; failures are kept for error() and the rows retried later.
    // Answers the number of rows written.
    std::size_t flush();
    std::size_t pending() const;
    // The text of the last failure of a background write, cleared by reading it.
    std::string take_error();

private:
    friend class RecordWriter;
    Connection &kept_locked();
    std::size_t write_pending_locked();

    const std::string path_;
    std::mutex mu_;  // the connection, and the order of writes
    std::unique_ptr<Connection> conn_;
    unsigned long long dev_ = 0, ino_ = 0;
    mutable std::mutex qmu_;  // the queue only: held for moments, never across I/O
    std::deque<PendingRow> queue_;
    std::string error_;
    std::atomic<bool> listed_{false};  // on the writer's list of stores with queued rows
};

// The process's writer thread. Made on first use (never at import), re-made in a forked
// child; the object is never destroyed, so no thread is joined by a static destructor.
class RecordWriter {
public:
    // The writer of this process; nullptr when none was made (or it belongs to the parent).
    static RecordWriter *current();
    // Made when missing. Call with the GIL held.
    static RecordWriter &get();

    void track(const std::shared_ptr<StoreDb> &db);
    void notify(const std::shared_ptr<StoreDb> &db);
    // Writes the queued rows of every store on `path` other than `except`.
    void flush_path(const std::string &path, const StoreDb *except);
    // Writes everything queued, stops and joins the thread; later records are written by
    // their callers.
    void shutdown();
    bool stopped() const { return stopped_.load(); }

private:
    RecordWriter() = default;
    void run();
    std::vector<std::shared_ptr<StoreDb>> live_stores();

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::weak_ptr<StoreDb>> dirty_, all_;
    bool stop_ = false;
    bool idle_ = false;  // the thread waits for work: the next record wakes it
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

}  // namespace cim::storage
