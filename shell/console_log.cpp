// The console: composes each record in one buffer and hands it to the sink in one call, so
// that a record is never interleaved with another thread's.

#include "shell/console_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace shell {
namespace {

// Leading line feed, "[", "] " and the closing line feed around a timestamp of at most
// 48 characters, plus the working room a byte literal is rendered with: enough for the
// record to be built in its first allocation.
constexpr std::size_t record_overhead = 64;

// A record begins with an empty line, then the bracketed local time of the moment.
std::string open_record(const Clock& clock, const ZoneOffset& zone, std::size_t message_size) {
    const TimePoint now = clock();
    // floor: a moment before 1970 with a fraction belongs to the earlier second.
    const auto second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    std::string record;
    record.reserve(record_overhead + message_size);
    record.append("\n[", 2);
    append_timestamp(record, now, zone(static_cast<std::time_t>(second)));
    record.append("] ", 2);
    return record;
}

// Logging often happens right after a failed call, before the caller has read errno.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

private:
    int saved_;
};

// Standard output is written by a thread of its own. Request threads only append their
// records to a buffer under a short lock; the writer hands everything gathered meanwhile to one
// write(2), so under load many records share a system call, and a slow console delays no
// request until a bounded backlog is full. Records keep the order in which they were appended,
// each whole. At exit, and on flush_stdout(), whatever was appended is written first.
class StdoutWriter {
public:
    // Never destroyed: threads may still log while static objects are torn down at exit.
    static StdoutWriter& instance() {
        static StdoutWriter& writer = *new StdoutWriter;
        return writer;
    }

    void append(std::string_view record) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return pending_.size() < backlog_limit; });
        pending_.append(record);
        if (writer_idle_) {
            writer_idle_ = false;
            ready_.notify_one();
        }
    }

    // Returns once every record appended before the call has been written.
    void flush() {
        std::unique_lock lock(mutex_);
        drained_.wait(lock, [this] { return pending_.empty() && !writing_; });
    }

private:
    // Beyond this much unwritten output, appending waits for the console to catch up.
    static constexpr std::size_t backlog_limit = 8 * 1024 * 1024;
    // How long the writer waits, once woken, for further records to share the write.
    static constexpr std::chrono::microseconds gather_time{500};

    StdoutWriter() {
        std::thread([this] { run(); }).detach();
        std::atexit([] { instance().flush(); });
    }

    void run() {
        std::string batch;
        std::unique_lock lock(mutex_);
        while (true) {
            writer_idle_ = true;
            ready_.wait(lock, [this] { return !pending_.empty(); });
            writer_idle_ = false;
            // Let the records of the next moment gather: a wake-up and a write per record
            // would cost more than the records themselves.
            lock.unlock();
            std::this_thread::sleep_for(gather_time);
            lock.lock();
            batch.swap(pending_);
            writing_ = true;
            lock.unlock();
            room_.notify_all();
            write_all(batch);
            batch.clear();
            if (batch.capacity() > backlog_limit) batch.shrink_to_fit();
            lock.lock();
            writing_ = false;
            if (pending_.empty()) drained_.notify_all();
        }
    }

    static void write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
            if (written > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(written));
            } else if (written < 0 && errno == EINTR) {
                continue;
            } else {
                return;  // a full non-blocking pipe or a closed stdout: the output is dropped
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;    // the writer waits for records
    std::condition_variable room_;     // appenders wait for a backlog below the limit
    std::condition_variable drained_;  // flushers wait for everything to be written
    std::string pending_;
    bool writer_idle_ = false;
    bool writing_ = false;
};

// The records of this thread's open batch, if it has one.
thread_local std::string* open_batch = nullptr;

// Never destroyed: worker threads may still log while static objects are torn down at exit.
Console& installed_console() {
    static Console& instance = *new Console;
    return instance;
}

}  // namespace

void stdout_sink(std::string_view record) { StdoutWriter::instance().append(record); }

void flush_stdout() { StdoutWriter::instance().flush(); }

Console::Console() : Console(nullptr, nullptr, nullptr) {}

Console::Console(Sink sink, Clock clock, ZoneOffset zone)
    : sink_(sink ? std::move(sink) : Sink(stdout_sink)),
      clock_(clock ? std::move(clock) : Clock(wall_clock)),
      zone_(zone ? std::move(zone) : ZoneOffset(local_zone_offset)) {}

void Console::write(std::string_view message) const {
    const ErrnoKeeper keep_errno;
    try {
        std::string record = open_record(clock_, zone_, message.size());
        record.append(message);
        record.push_back('\n');
        deliver(record);
    } catch (const std::exception&) {
        // Out of memory, or a failing custom sink: the request being served goes on.
    }
}

void Console::write(Bytes bytes) const {
    const ErrnoKeeper keep_errno;
    try {
        std::string record = open_record(clock_, zone_, byte_literal_size(bytes.data));
        append_byte_literal(record, bytes.data);
        record.push_back('\n');
        deliver(record);
    } catch (const std::exception&) {
    }
}

void Console::deliver(std::string& record) const {
    if (open_batch != nullptr) {
        open_batch->append(record);
    } else {
        sink_(record);
    }
}

RecordBatch::RecordBatch(const Console& target)
    : target_(target), outermost_(open_batch == nullptr) {
    if (outermost_) open_batch = &records_;
}

RecordBatch::~RecordBatch() {
    if (!outermost_) return;
    open_batch = nullptr;
    if (records_.empty()) return;
    const ErrnoKeeper keep_errno;
    try {
        target_.sink_(records_);
    } catch (const std::exception&) {
    }
}

std::string describe(const std::exception& failure) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
        std::string text = "[Errno ";
        text += std::to_string(system->code().value());
        text += "] ";
        text += system->what();
        return text;
    }
    return failure.what();
}

const Console& console() { return installed_console(); }

Console install_console(Console replacement) {
    return std::exchange(installed_console(), std::move(replacement));
}

}  // namespace shell

void VondoMessage(std::string_view text) { shell::console().write(text); }

void VondoMessage(const char* text) {
    shell::console().write(text != nullptr ? std::string_view(text) : shell::null_marker);
}

void VondoMessage(const std::string& text) { shell::console().write(std::string_view(text)); }

void VondoMessage(shell::Bytes bytes) { shell::console().write(bytes); }

void VondoMessage(std::nullopt_t) { shell::console().write(shell::null_marker); }

void VondoMessage(const std::exception& failure) {
    try {
        shell::console().write(shell::describe(failure));
    } catch (const std::exception&) {
        // describe() could not allocate; the failure goes unreported rather than thrown on.
    }
}

void VondoMessage(const std::optional<std::string_view>& value) {
    shell::console().write(value.value_or(shell::null_marker));
}
