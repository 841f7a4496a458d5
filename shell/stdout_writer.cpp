// Standard output is written by a thread of its own. Request threads only append their
// records to a backlog under a short lock; the writer hands everything gathered meanwhile to one
// write(2), so under load many records share a system call, and a slow console delays no
// request until the bounded backlog is full. A delivery too large to be held whole (it comes in
// pieces) is written by its own thread once the records ahead of it are out, while records that
// come meanwhile wait in the backlog behind it. Records keep the order in which they were handed
// on, each whole.
//
// Waiting for the console is bounded where it matters: flush_stdout and finish_stdout wait with
// a deadline and never write to standard output themselves, so a standard output that takes
// nothing (a pipe nobody reads) cannot hold a stop past its deadline; the threads blocked in
// write(2) then simply end with the process. Descriptor 1 is left as it is (making it
// non-blocking would change it for every process that shares it).

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/console_log.hpp"
#include "shell/descriptor_write.hpp"

namespace shell {
namespace {

using Steady = std::chrono::steady_clock;

class StdoutWriter {
public:
    // Never destroyed: threads may still log while static objects are torn down at exit.
    static StdoutWriter& instance() {
        static StdoutWriter& writer = *new StdoutWriter;
        return writer;
    }

    void deliver(const Piece& piece) {
        // This thread's delivery is under way in pieces, and whether it has standard output.
        thread_local bool streaming = false;
        thread_local bool owner = false;
        if (!streaming && piece.last) return append(piece);
        if (!streaming) {
            streaming = true;
            owner = claim(piece);
        }
        if (owner) write_stream_piece(piece);
        if (piece.last) {
            if (owner) release();
            streaming = false;
            owner = false;
        }
    }

    bool flush(Steady::time_point deadline) {
        std::unique_lock lock(mutex_);
        const std::uint64_t queue_target = queue_accepted_;
        const std::uint64_t stream_target = stream_accepted_ + (stream_open_ ? 1 : 0);
        auto done = [&] {
            return queue_written_ >= queue_target && stream_written_ >= stream_target;
        };
        if (abandoned_) return done();
        ++flushers_;
        // Someone waits for the records: the writer stops gathering and writes them at once.
        if (gathering_) gathered_.notify_one();
        bool written = true;
        if (deadline == Steady::time_point::max()) {
            drained_.wait(lock, done);
        } else {
            written = drained_.wait_until(lock, deadline, done);
        }
        --flushers_;
        return written;
    }

    std::size_t backlog_bytes() const {
        // Once given up, nothing waits for standard output any more.
        if (given_up_.load(std::memory_order_relaxed)) return 0;
        return unwritten_bytes_.load(std::memory_order_relaxed);
    }

    bool finish(Steady::time_point deadline) {
        if (flush(deadline)) return true;
        std::uint64_t unwritten = 0;
        {
            std::lock_guard lock(mutex_);
            if (abandoned_) return false;
            unwritten = (queue_accepted_ - queue_written_) + (stream_accepted_ - stream_written_) +
                        (stream_open_ ? 1 : 0) + blocked_records_;
            if (unwritten == 0) return true;
            abandoned_ = true;
            given_up_ = true;
        }
        room_.notify_all();
        turn_.notify_all();
        idle_.notify_all();
        report_unwritten(unwritten);
        return false;
    }

private:
    // Beyond this much unwritten output, appending waits for the console to catch up.
    static constexpr std::size_t backlog_limit = 8 * 1024 * 1024;
    // How long the writer waits, once woken, for further records to share the write. Each
    // wake-up costs the writer a handful of system calls and two context switches, and the
    // thread that wakes it a futex call: at tens of thousands of requests a second, 2 ms lets
    // some fifty requests share them, while a person reading the console sees no delay.
    static constexpr std::chrono::microseconds gather_time{2000};
    // ... or until this much has gathered, whichever comes first: a console that keeps up then
    // never has much more than this waiting, however fast records come.
    static constexpr std::size_t gather_bytes = 64 * 1024;
    // How long the records still unwritten at exit may take.
    static constexpr std::chrono::seconds exit_grace{2};

    StdoutWriter() {
        std::thread([this] { run(); }).detach();
        std::atexit([] { instance().finish(Steady::now() + exit_grace); });
    }

    void append(const Piece& piece) {
        std::unique_lock lock(mutex_);
        if (!abandoned_ && pending_.size() >= backlog_limit) {
            blocked_records_ += piece.record_ends.size();
            room_.wait(lock, [this] { return pending_.size() < backlog_limit || abandoned_; });
            blocked_records_ -= piece.record_ends.size();
        }
        if (abandoned_) return;
        const std::size_t base = pending_.size();
        pending_.append(piece.text);
        unwritten_bytes_.fetch_add(piece.text.size(), std::memory_order_relaxed);
        for (const std::size_t end : piece.record_ends) pending_ends_.push_back(base + end);
        queue_accepted_ += piece.record_ends.size();
        if (writer_idle_) {
            writer_idle_ = false;
            ready_.notify_one();
        } else if (gathering_ && pending_.size() >= gather_bytes) {
            gathering_ = false;
            gathered_.notify_one();
        }
    }

    // Takes standard output for a delivery in pieces, once the records ahead of it are out:
    // the batch being written, then the backlog, which this thread writes itself. False when
    // standard output has been given up.
    bool claim(const Piece& first) {
        std::unique_lock lock(mutex_);
        const std::uint64_t held = first.record_ends.size() + 1;
        blocked_records_ += held;
        turn_.wait(lock, [this] { return !stream_owner_ || abandoned_; });
        if (!abandoned_) {
            stream_owner_ = true;
            idle_.wait(lock, [this] { return !writing_ || abandoned_; });
        }
        blocked_records_ -= held;
        if (abandoned_) {
            if (stream_owner_) end_turn();
            return false;
        }
        ahead_.swap(pending_);
        ahead_ends_.swap(pending_ends_);
        stream_open_ = true;
        lock.unlock();
        room_.notify_all();
        write_records(ahead_, ahead_ends_, queue_written_, true);
        ahead_.clear();
        ahead_ends_.clear();
        if (ahead_.capacity() > backlog_limit) ahead_.shrink_to_fit();
        return true;
    }

    void write_stream_piece(const Piece& piece) {
        {
            std::lock_guard lock(mutex_);
            if (abandoned_) return;
            stream_accepted_ += piece.record_ends.size();
            stream_open_ = !piece.last && (piece.record_ends.empty() ||
                                           piece.record_ends.back() < piece.text.size());
        }
        write_records(piece.text, piece.record_ends, stream_written_, false);
    }

    void release() {
        std::lock_guard lock(mutex_);
        stream_open_ = false;
        end_turn();
    }

    // With mutex_ held.
    void end_turn() {
        stream_owner_ = false;
        turn_.notify_one();
        if (!pending_.empty()) ready_.notify_one();
    }

    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            writer_idle_ = true;
            ready_.wait(lock, [this] { return !pending_.empty() && !stream_owner_; });
            writer_idle_ = false;
            // Let the records of the next moment gather: a wake-up and a write per record
            // would cost more than the records themselves.
            gathering_ = true;
            gathered_.wait_for(lock, gather_time, [this] {
                return pending_.size() >= gather_bytes || flushers_ != 0 || abandoned_;
            });
            gathering_ = false;
            if (stream_owner_ || pending_.empty()) continue;
            batch_.swap(pending_);
            batch_ends_.swap(pending_ends_);
            writing_ = true;
            lock.unlock();
            room_.notify_all();
            write_records(batch_, batch_ends_, queue_written_, true);
            batch_.clear();
            batch_ends_.clear();
            if (batch_.capacity() > backlog_limit) batch_.shrink_to_fit();
            lock.lock();
            writing_ = false;
            idle_.notify_all();
        }
    }

    // Writes `text` to descriptor 1, counting each record in `written` once its last byte is
    // out, and its bytes out of the backlog's when they came through it (`queued`). A closed or
    // failing standard output drops the rest.
    void write_records(std::string_view text, std::span<const std::size_t> ends,
                       std::uint64_t& written, bool queued) {
        const std::size_t slice = write_slice();
        std::size_t done = 0;
        std::size_t counted = 0;
        auto count_up_to = [&](std::size_t position) {
            std::size_t finished = 0;
            while (counted < ends.size() && ends[counted] <= position) ++counted, ++finished;
            if (finished == 0) return;
            std::lock_guard lock(mutex_);
            written += finished;
            if (flushers_ != 0) drained_.notify_all();
        };
        while (done < text.size()) {
            // Once given up, what is left is dropped, as the count written to standard error
            // said.
            if (given_up_.load(std::memory_order_relaxed)) break;
            const std::size_t size = std::min(text.size() - done, slice);
            const std::size_t n = write_all(STDOUT_FILENO, text.substr(done, size));
            // A closed or failing standard output: the rest is dropped.
            const std::size_t next = n == size ? done + n : text.size();
            if (queued) unwritten_bytes_.fetch_sub(next - done, std::memory_order_relaxed);
            done = next;
            count_up_to(done);
        }
        if (queued) unwritten_bytes_.fetch_sub(text.size() - done, std::memory_order_relaxed);
        count_up_to(text.size());
    }

    // A file or /dev/null takes any write at once. Anything else (a pipe, a terminal, a socket)
    // may take nothing for ever: there, writes of at most PIPE_BUF bytes, which a pipe takes
    // whole or not at all, keep the count of what was written exact when a stop gives up.
    static std::size_t write_slice() {
        struct stat out {};
        if (::fstat(STDOUT_FILENO, &out) == 0 &&
            (S_ISREG(out.st_mode) || (S_ISCHR(out.st_mode) && out.st_rdev == makedev(1, 3)))) {
            return SIZE_MAX;
        }
        return PIPE_BUF;
    }

    static void report_unwritten(std::uint64_t count) {
        std::string line = std::to_string(count);
        line += count == 1 ? " log record" : " log records";
        line += " could not be written to standard output\n";
        // One short write, and only if standard error takes it at once: it may be stuck too.
        pollfd writable{STDERR_FILENO, POLLOUT, 0};
        if (::poll(&writable, 1, 0) == 1 && (writable.revents & POLLOUT) != 0) {
            [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;    // the writer waits for records
    std::condition_variable room_;     // appenders wait for a backlog below the limit
    std::condition_variable turn_;     // deliveries in pieces wait for standard output
    std::condition_variable idle_;     // ... and for the batch being written
    std::condition_variable drained_;  // flushers wait for records to be written
    std::condition_variable gathered_;  // the writer gathers records for a moment
    std::string pending_;              // the backlog
    std::vector<std::size_t> pending_ends_;
    std::string batch_;  // being written by the writer thread
    std::vector<std::size_t> batch_ends_;
    std::string ahead_;  // the backlog a delivery in pieces writes before itself
    std::vector<std::size_t> ahead_ends_;
    bool writer_idle_ = false;
    bool gathering_ = false;
    bool writing_ = false;
    bool stream_owner_ = false;          // a delivery in pieces has standard output
    bool stream_open_ = false;           // ... and a record of it is not complete
    bool abandoned_ = false;             // finish gave standard output up
    std::atomic<bool> given_up_{false};  // the same, read without the lock
    // Handed to the backlog and not yet written (or dropped): what the request gate looks at.
    std::atomic<std::size_t> unwritten_bytes_{0};
    // Records by the road they take, each road in order: handed on, and fully written.
    std::uint64_t queue_accepted_ = 0;
    std::uint64_t queue_written_ = 0;
    std::uint64_t stream_accepted_ = 0;
    std::uint64_t stream_written_ = 0;
    std::uint64_t blocked_records_ = 0;  // waiting for room or for their turn
    int flushers_ = 0;
};

}  // namespace

void stdout_sink(const Piece& piece) { StdoutWriter::instance().deliver(piece); }

std::size_t stdout_backlog_bytes() { return StdoutWriter::instance().backlog_bytes(); }

bool flush_stdout(SteadyTime deadline) { return StdoutWriter::instance().flush(deadline); }

bool finish_stdout(SteadyTime deadline) { return StdoutWriter::instance().finish(deadline); }

}  // namespace shell
