#include "storage/store_db.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>

namespace cim::storage {
namespace {

// A batch is one transaction; the writer waits this long for a burst to gather.
constexpr auto kGatherTime = std::chrono::milliseconds(10);
constexpr auto kRetryPause = std::chrono::milliseconds(200);
constexpr int kMaxAttempts = 3;

const char *prune_sql(RecordKind k) {
    switch (k) {
        case RecordKind::ModelDict:
            return "DELETE FROM model_storage WHERE memory_name = ?1 AND model_type IS ?2 AND is_active = 0 "
                   "AND model_binary IS NULL AND id < (SELECT id FROM model_storage WHERE memory_name = ?1 "
                   "AND model_type IS ?2 AND model_binary IS NULL ORDER BY id DESC LIMIT 1 OFFSET ?3)";
        case RecordKind::AttnDict:
            return "DELETE FROM model_attn_storage WHERE memory_name = ?1 AND model_type IS ?2 AND is_active = 0 "
                   "AND id < (SELECT id FROM model_attn_storage WHERE memory_name = ?1 AND model_type IS ?2 "
                   "ORDER BY id DESC LIMIT 1 OFFSET ?3)";
        case RecordKind::PeerNeeds:
            return "DELETE FROM agent_attn_storage WHERE memory_name = ?1 AND model_type IS ?2 AND is_active = 0 "
                   "AND id < (SELECT id FROM agent_attn_storage WHERE memory_name = ?1 AND model_type IS ?2 "
                   "ORDER BY id DESC LIMIT 1 OFFSET ?3)";
        case RecordKind::Node:
            return "DELETE FROM node_storage WHERE memory_name = ?1 AND model_type IS ?2 AND is_active = 0 "
                   "AND id < (SELECT id FROM node_storage WHERE memory_name = ?1 AND model_type IS ?2 "
                   "ORDER BY id DESC LIMIT 1 OFFSET ?3)";
    }
    return "";
}

bool file_id(const std::string &path, unsigned long long &dev, unsigned long long &ino) {
    struct stat sb;
    if (::stat(path.c_str(), &sb) != 0) return false;
    dev = static_cast<unsigned long long>(sb.st_dev);
    ino = static_cast<unsigned long long>(sb.st_ino);
    return true;
}

// Rows are written in the order they were queued; the retention sweep runs once per
// memory name and model type of the batch, with the smallest bound asked for it.
void write_rows(Connection &c, const std::deque<PendingRow> &rows) {
    using Key = std::tuple<int, std::string, std::string>;
    std::map<Key, std::pair<const PendingRow *, std::int64_t>> sweeps;
    c.begin_write();
    try {
        for (const PendingRow &r : rows) {
            if (r.render && r.rendered_at < r.values.size()) {
                Row values = r.values;
                values[r.rendered_at] = r.render();
                c.run_kept(insert_sql(r.kind), values);
            } else {
                c.run_kept(insert_sql(r.kind), r.values);
            }
            c.run_kept(retire_sql(r.kind), Row{r.memory_name});
            auto text = [](const Value &v) {
                if (auto s = std::get_if<std::string>(&v)) return "s" + *s;
                if (auto i = std::get_if<std::int64_t>(&v)) return "i" + std::to_string(*i);
                return std::string("?");
            };
            Key key{static_cast<int>(r.kind), text(r.memory_name), text(r.model_type)};
            auto it = sweeps.find(key);
            if (it == sweeps.end())
                sweeps.emplace(key, std::make_pair(&r, r.keep));
            else
                it->second.second = std::min(it->second.second, r.keep);
        }
        for (auto &[key, sweep] : sweeps) {
            const PendingRow &r = *sweep.first;
            c.run_kept(prune_sql(r.kind), Row{r.memory_name, r.model_type, std::int64_t(sweep.second - 1)});
        }
        c.commit();
    } catch (...) {
        c.rollback();
        throw;
    }
}

std::atomic<RecordWriter *> g_writer{nullptr};
std::atomic<long> g_writer_pid{0};

}  // namespace

const char *insert_sql(RecordKind k) {
    switch (k) {
        case RecordKind::ModelDict:
            return "INSERT INTO model_storage (memory_name, model_type, model_data, is_active) VALUES (?, ?, ?, ?)";
        case RecordKind::AttnDict:
            return "INSERT INTO model_attn_storage (memory_name, model_type, model_data, is_active) VALUES (?, ?, ?, ?)";
        case RecordKind::PeerNeeds:
            return "INSERT INTO agent_attn_storage (memory_name, model_type, model_attn_data, model_target_pred, "
                   "agent_id, is_active) VALUES (?, ?, ?, ?, ?, ?)";
        case RecordKind::Node:
            return "INSERT INTO node_storage (memory_name, model_type, node_data, node_id, is_active) "
                   "VALUES (?, ?, ?, ?, ?)";
    }
    return "";
}

// Only active rows are retired: the index on (memory_name, is_active) finds them without
// visiting the memory's history.
const char *retire_sql(RecordKind k) {
    switch (k) {
        case RecordKind::ModelDict:
            return "UPDATE model_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 1 "
                   "AND id != last_insert_rowid() AND model_binary IS NULL";
        case RecordKind::AttnDict:
            return "UPDATE model_attn_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 1 "
                   "AND id != last_insert_rowid()";
        case RecordKind::PeerNeeds:
            return "UPDATE agent_attn_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 1 "
                   "AND id != last_insert_rowid()";
        case RecordKind::Node:
            return "UPDATE node_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 1 "
                   "AND id != last_insert_rowid()";
    }
    return "";
}

StoreDb::~StoreDb() {
    try {
        flush();
    } catch (...) {
    }
    std::lock_guard<std::mutex> g(mu_);
    if (conn_) {
        try {
            conn_->close();
        } catch (...) {
        }
    }
}

Connection &StoreDb::kept_locked() {
    unsigned long long dev = 0, ino = 0;
    const bool exists = file_id(path_, dev, ino);
    if (conn_ && (!exists || dev != dev_ || ino != ino_)) {
        // The file was removed or replaced: this connection would write to a file nobody reads.
        try {
            conn_->close();
        } catch (const SqlError &) {
        }
        conn_.reset();
        if (!exists) {
            // The log and index of a database that is gone would be taken for a new file's.
            ::unlink((path_ + "-wal").c_str());
            ::unlink((path_ + "-shm").c_str());
        }
    }
    if (!conn_) {
        conn_ = std::make_unique<Connection>(path_, OpenMode::ReadWrite);
        if (!file_id(path_, dev_, ino_)) dev_ = ino_ = 0;
    }
    return *conn_;
}

std::size_t StoreDb::write_pending_locked() {
    std::deque<PendingRow> rows;
    {
        std::lock_guard<std::mutex> q(qmu_);
        if (queue_.empty()) return 0;
        rows.swap(queue_);
    }
    try {
        write_rows(kept_locked(), rows);
        return rows.size();
    } catch (const std::exception &e) {
        std::lock_guard<std::mutex> q(qmu_);
        error_ = e.what();
        // Put back what may be tried again, ahead of the rows queued since.
        for (auto it = rows.rbegin(); it != rows.rend(); ++it)
            if (++it->attempts < kMaxAttempts) queue_.push_front(std::move(*it));
        throw;
    }
}

bool StoreDb::enqueue(PendingRow row) {
    std::size_t size;
    {
        std::lock_guard<std::mutex> q(qmu_);
        queue_.push_back(std::move(row));
        size = queue_.size();
    }
    RecordWriter *w = RecordWriter::current();
    if (size < kMaxPendingRows && w && !w->stopped()) return true;
    try {
        flush();
    } catch (const std::exception &) {
        // kept for take_error(); the rows stay queued for another attempt
    }
    return pending() > 0;
}

std::size_t StoreDb::flush() {
    std::lock_guard<std::mutex> g(mu_);
    return write_pending_locked();
}

std::size_t StoreDb::pending() const {
    std::lock_guard<std::mutex> q(qmu_);
    return queue_.size();
}

std::string StoreDb::take_error() {
    std::lock_guard<std::mutex> q(qmu_);
    std::string e;
    e.swap(error_);
    return e;
}

RecordWriter *RecordWriter::current() {
    RecordWriter *w = g_writer.load();
    if (w && g_writer_pid.load() != static_cast<long>(::getpid())) return nullptr;
    return w;
}

RecordWriter &RecordWriter::get() {
    if (RecordWriter *w = current()) return *w;
    // First use in this process (or in a forked child, where the parent's thread does not
    // exist): a new writer; the parent's object is left alone.
    auto *w = new RecordWriter();
    g_writer_pid.store(static_cast<long>(::getpid()));
    g_writer.store(w);
    return *w;
}

void RecordWriter::track(const std::shared_ptr<StoreDb> &db) {
    std::lock_guard<std::mutex> g(mu_);
    std::erase_if(all_, [](const std::weak_ptr<StoreDb> &w) { return w.expired(); });
    all_.push_back(db);
}

void RecordWriter::notify(const std::shared_ptr<StoreDb> &db) {
    std::lock_guard<std::mutex> g(mu_);
    if (stop_) return;
    if (!db->listed_.exchange(true)) dirty_.push_back(db);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    // Only a writer waiting for work is woken, once: an awake one (gathering, writing) looks
    // at its list again before it waits, so a record per call costs no wake-up of its own.
    if (idle_) {
        idle_ = false;
        cv_.notify_one();
    }
}

std::vector<std::shared_ptr<StoreDb>> RecordWriter::live_stores() {
    std::vector<std::shared_ptr<StoreDb>> out;
    std::lock_guard<std::mutex> g(mu_);
    for (auto &w : all_)
        if (auto db = w.lock()) out.push_back(std::move(db));
    return out;
}

void RecordWriter::flush_path(const std::string &path, const StoreDb *except) {
    for (auto &db : live_stores()) {
        if (db.get() == except || db->path() != path || db->pending() == 0) continue;
        try {
            db->flush();
        } catch (const std::exception &) {
            // kept for that store's take_error(); its rows stay queued
        }
    }
}

void RecordWriter::run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        while (!stop_ && dirty_.empty()) {
            idle_ = true;
            cv_.wait(lk);
        }
        idle_ = false;
        if (stop_) break;
        // Records of the next moments join this batch; only a stop ends the wait early.
        cv_.wait_for(lk, kGatherTime, [&] { return stop_; });
        std::vector<std::weak_ptr<StoreDb>> work;
        work.swap(dirty_);
        lk.unlock();
        bool failed = false;
        for (auto &w : work) {
            auto db = w.lock();
            if (!db) continue;
            db->listed_.store(false);
            try {
                db->flush();
            } catch (const std::exception &) {
                failed = true;
            }
            if (db->pending() > 0) {
                std::lock_guard<std::mutex> g(mu_);
                if (!db->listed_.exchange(true)) dirty_.push_back(db);
            }
        }
        if (failed) std::this_thread::sleep_for(kRetryPause);
        lk.lock();
    }
}

void RecordWriter::shutdown() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
        stopped_.store(true);
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    for (auto &db : live_stores()) {
        try {
            db->flush();
        } catch (const std::exception &) {
        }
    }
}

}  // namespace cim::storage
