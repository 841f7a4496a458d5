// Standard output is written from one queue of records, bounded, in the order they were handed
// on, each whole. Whoever holds the writer's part hands everything queued at that moment to
// one write: under load many records share a system call, and nothing waits on a timer for
// others to come.
//
// Who writes depends on what descriptor 1 is, as seen when the first record comes:
//   - a regular file takes any write at once: the thread that queues a record while nobody
//     writes writes the queue itself, and hands on to the writer thread only when records keep
//     coming past a second round. A request's records then cost one write and no wake-up.
//   - /dev/null takes everything and keeps nothing: records are counted as written, unwritten.
//   - anything else (a pipe, a terminal, a socket) may take nothing for ever: a thread of its
//     own writes, so that a slow console delays no request until the queue is full, and writes
//     at most PIPE_BUF bytes at a time, which a pipe takes whole or not at all, so that the
//     count of what was written stays exact when a stop gives up.
//
// A delivery too large to be held whole comes in pieces, which join the queue as they come;
// records other threads hand on meanwhile wait behind it, and another delivery in pieces waits
// for its turn.
//
// Waiting for the console is bounded where it matters: flush_stdout and finish_stdout wait with
// a deadline, so a standard output that takes nothing (a pipe nobody reads) cannot hold a stop
// past it; the threads blocked in write(2) then simply end with the process. Descriptor 1 is
// left as it is (making it non-blocking would change it for every process that shares it).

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

#include "shell/console/console_log.hpp"
#include "shell/console/descriptor_write.hpp"

namespace console {
namespace {

using Steady = std::chrono::steady_clock;

// Records as they are queued: their text, where each ends in it, and how much of the text
// came in pieces.
struct Records {
    std::string text;
    std::vector<std::size_t> ends;
    std::size_t streamed = 0;

    bool empty() const { return text.empty(); }
    void append(const Piece& piece) {
        const std::size_t base = text.size();
        text.append(piece.text);
        for (const std::size_t end : piece.record_ends) ends.push_back(base + end);
    }
    void append(const Records& more) {
        const std::size_t base = text.size();
        text.append(more.text);
        for (const std::size_t end : more.ends) ends.push_back(base + end);
        streamed += more.streamed;
    }
    void clear() {
        text.clear();
        ends.clear();
        streamed = 0;
    }
};

enum class Output { file, discarded, stream };

Output output_of_stdout() {
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) != 0) return Output::stream;
    if (S_ISREG(out.st_mode)) return Output::file;
    if (S_ISCHR(out.st_mode) && out.st_rdev == makedev(1, 3)) return Output::discarded;
    return Output::stream;
}

class StdoutWriter {
public:
    // Never destroyed: threads may still log while static objects are torn down at exit.
    static StdoutWriter& instance() {
        static StdoutWriter& writer = *new StdoutWriter;
        return writer;
    }

    void deliver(const Piece& piece) {
        // What goes to /dev/null is written the moment it is handed on: nothing to queue.
        if (output_ == Output::discarded) return;
        std::unique_lock lock(mutex_);
        const bool mine = stream_open_ && stream_owner_ == std::this_thread::get_id();
        if (!mine && piece.last && stream_open_) return park(lock, piece);
        if (!mine && !piece.last) {
            // A delivery in pieces of its own: its turn comes once the one under way is done.
            const std::uint64_t held = piece.record_ends.size() + 1;
            blocked_records_ += held;
            room_.wait(lock, [this] { return !stream_open_ || abandoned_; });
            blocked_records_ -= held;
            if (abandoned_) return;
            stream_open_ = true;
            stream_owner_ = std::this_thread::get_id();
        }
        if (!wait_for_room(lock, queue_, piece)) return;
        queue_.append(piece);
        accepted(piece);
        if (stream_open_ && stream_owner_ == std::this_thread::get_id()) {
            queue_.streamed += piece.text.size();
            streamed_unwritten_.fetch_add(piece.text.size(), std::memory_order_relaxed);
            stream_partial_ =
                piece.record_ends.empty() || piece.record_ends.back() < piece.text.size();
            if (piece.last) end_stream();
        }
        after_queueing(lock);
    }

    void hold() noexcept { ++holding_; }
    void release() {
        if (--holding_ != 0 || !held_) return;
        held_ = false;
        std::unique_lock lock(mutex_);
        if (!abandoned_ && !queue_.empty()) after_queueing(lock);
    }

    bool flush(Steady::time_point deadline) {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = accepted_ + (stream_open_ ? 1 : 0);
        const auto done = [&] { return written_ >= target; };
        if (abandoned_) return done();
        // Records this thread holds back are waited for too: the writer thread takes them.
        if (held_ && !queue_.empty()) {
            handed_on_ = true;
            if (!writing_ && writer_waits_) wake_.notify_one();
        }
        ++flushers_;
        bool all = true;
        if (deadline == Steady::time_point::max()) {
            drained_.wait(lock, done);
        } else {
            all = drained_.wait_until(lock, deadline, done);
        }
        --flushers_;
        return all;
    }

    // What whole deliveries have left unwritten: those in pieces are bounded by the queue, and
    // a record's own size says nothing of how far the console falls behind.
    std::size_t backlog_bytes() const {
        // Once given up, nothing waits for standard output any more.
        if (given_up_.load(std::memory_order_relaxed)) return 0;
        const std::size_t unwritten = unwritten_bytes_.load(std::memory_order_relaxed);
        const std::size_t streamed = streamed_unwritten_.load(std::memory_order_relaxed);
        return unwritten > streamed ? unwritten - streamed : 0;
    }

    bool finish(Steady::time_point deadline) {
        if (flush(deadline)) return true;
        std::uint64_t unwritten = 0;
        {
            std::lock_guard lock(mutex_);
            if (abandoned_) return false;
            unwritten = accepted_ - written_ + (stream_partial_ ? 1 : 0) + blocked_records_;
            if (unwritten == 0) return true;
            abandoned_ = true;
            given_up_ = true;
        }
        room_.notify_all();
        wake_.notify_all();
        report_unwritten(unwritten);
        return false;
    }

private:
    // Beyond this much unwritten output, queueing waits for the console to catch up.
    static constexpr std::size_t backlog_limit = 8 * 1024 * 1024;
    // How long the records still unwritten at exit may take.
    static constexpr std::chrono::seconds exit_grace{2};
    // Rounds of writing a thread that queued a record takes on before it hands on.
    static constexpr int own_rounds = 2;

    StdoutWriter() : output_(output_of_stdout()) {
        std::thread([this] { run(); }).detach();
        std::atexit([] { instance().finish(Steady::now() + exit_grace); });
    }

    // A whole delivery while another comes in pieces: it follows that one.
    void park(std::unique_lock<std::mutex>& lock, const Piece& piece) {
        if (!wait_for_room(lock, parked_, piece)) return;
        parked_.append(piece);
        accepted(piece);
    }

    bool wait_for_room(std::unique_lock<std::mutex>& lock, const Records& into,
                       const Piece& piece) {
        if (!abandoned_ && into.text.size() >= backlog_limit) {
            // Whoever holds records back, the writer thread takes what is there.
            handed_on_ = true;
            if (!writing_ && writer_waits_) wake_.notify_one();
            blocked_records_ += piece.record_ends.size();
            room_.wait(lock, [&] { return into.text.size() < backlog_limit || abandoned_; });
            blocked_records_ -= piece.record_ends.size();
        }
        return !abandoned_;
    }

    void accepted(const Piece& piece) {
        unwritten_bytes_.fetch_add(piece.text.size(), std::memory_order_relaxed);
        accepted_ += piece.record_ends.size();
    }

    void end_stream() {
        stream_open_ = false;
        stream_partial_ = false;
        queue_.append(parked_);
        parked_.clear();
        room_.notify_all();  // the next delivery in pieces may go
    }

    // Records were queued: someone writes them, unless this thread holds its records back.
    void after_queueing(std::unique_lock<std::mutex>& lock) {
        if (holding_ != 0) {
            held_ = true;
            return;
        }
        if (writing_) return;  // they go with the next round
        if (output_ != Output::stream) return write_queue(lock, own_rounds);
        if (!writer_waits_) return;
        lock.unlock();
        wake_.notify_one();
    }

    // With mutex_ held and nobody writing: writes what is queued, round after round, up to
    // `rounds`; what comes after that is the writer thread's.
    void write_queue(std::unique_lock<std::mutex>& lock, int rounds) {
        writing_ = true;
        for (int round = 0; round < rounds && !queue_.empty() && !abandoned_; ++round) {
            batch_.text.swap(queue_.text);
            batch_.ends.swap(queue_.ends);
            lock.unlock();
            room_.notify_all();
            write_records(batch_);
            streamed_unwritten_.fetch_sub(batch_.streamed, std::memory_order_relaxed);
            batch_.clear();
            if (batch_.text.capacity() > backlog_limit) batch_.text.shrink_to_fit();
            lock.lock();
        }
        writing_ = false;
        if (queue_.empty()) return;
        handed_on_ = true;
        if (writer_waits_) wake_.notify_one();
    }

    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            writer_waits_ = true;
            // A file's records are the writer thread's only once handed on to it.
            wake_.wait(lock, [this] {
                return (!queue_.empty() && !writing_ &&
                        (output_ == Output::stream || handed_on_)) ||
                       abandoned_;
            });
            writer_waits_ = false;
            handed_on_ = false;
            if (abandoned_) return;
            write_queue(lock, INT_MAX);
        }
    }

    // Writes `records` to descriptor 1, counting each record written once its last byte is out.
    // A closed or failing standard output drops the rest.
    void write_records(const Records& records) {
        const std::string_view text = records.text;
        const std::size_t slice = output_ == Output::stream ? PIPE_BUF : SIZE_MAX;
        std::size_t done = 0;
        std::size_t counted = 0;
        auto count_up_to = [&](std::size_t position) {
            std::size_t finished = 0;
            while (counted < records.ends.size() && records.ends[counted] <= position) {
                ++counted;
                ++finished;
            }
            if (finished == 0) return;
            std::lock_guard lock(mutex_);
            written_ += finished;
            if (flushers_ != 0) drained_.notify_all();
        };
        while (done < text.size()) {
            // Once given up, what is left is dropped, as the count written to standard error
            // said.
            if (given_up_.load(std::memory_order_relaxed)) break;
            const std::size_t size = std::min(text.size() - done, slice);
            const std::size_t n = output_ == Output::discarded
                                      ? size
                                      : write_all(STDOUT_FILENO, text.substr(done, size));
            // A closed or failing standard output: the rest is dropped.
            const std::size_t next = n == size ? done + n : text.size();
            unwritten_bytes_.fetch_sub(next - done, std::memory_order_relaxed);
            done = next;
            count_up_to(done);
        }
        unwritten_bytes_.fetch_sub(text.size() - done, std::memory_order_relaxed);
        count_up_to(text.size());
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

    const Output output_;
    // Of the calling thread: how deep it holds its records back, and whether it queued some.
    static inline thread_local int holding_ = 0;
    static inline thread_local bool held_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;     // the writer thread waits for records
    std::condition_variable room_;     // deliveries wait for room, or for their turn
    std::condition_variable drained_;  // flushers wait for records to be written
    Records queue_;                    // to be written, in order
    Records parked_;        // handed on while a delivery in pieces is under way: they follow it
    Records batch_;         // being written
    bool writing_ = false;  // a batch is out of the queue and being written
    bool writer_waits_ = false;    // the writer thread sleeps
    bool handed_on_ = false;       // a file's records were left to the writer thread
    bool stream_open_ = false;     // a delivery in pieces is under way
    bool stream_partial_ = false;  // ... and a record of it is not complete
    std::thread::id stream_owner_;
    bool abandoned_ = false;             // finish gave standard output up
    std::atomic<bool> given_up_{false};  // the same, read without the lock
    // Handed on and not yet written (or dropped); less what came in pieces, what the request
    // gate looks at.
    std::atomic<std::size_t> unwritten_bytes_{0};
    std::atomic<std::size_t> streamed_unwritten_{0};  // of those, what came in pieces
    std::uint64_t accepted_ = 0;                      // records handed on
    std::uint64_t written_ = 0;                       // ... and fully written
    std::uint64_t blocked_records_ = 0;               // waiting for room or for their turn
    int flushers_ = 0;
};

}  // namespace

void stdout_sink(const Piece& piece) { StdoutWriter::instance().deliver(piece); }

void hold_stdout() { StdoutWriter::instance().hold(); }

void release_stdout() { StdoutWriter::instance().release(); }

std::size_t stdout_backlog_bytes() { return StdoutWriter::instance().backlog_bytes(); }

bool flush_stdout(SteadyTime deadline) { return StdoutWriter::instance().flush(deadline); }

bool finish_stdout(SteadyTime deadline) { return StdoutWriter::instance().finish(deadline); }

}  // namespace console
