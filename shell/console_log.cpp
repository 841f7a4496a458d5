// The console: composes each record in one buffer and hands it to the sink in one call, so
// that a record is never interleaved with another thread's.

#include "shell/console_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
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

constinit std::mutex stdout_lock;

// The records of this thread's open batch, if it has one.
thread_local std::string* open_batch = nullptr;

// Never destroyed: worker threads may still log while static objects are torn down at exit.
Console& installed_console() {
    static Console& instance = *new Console;
    return instance;
}

}  // namespace

void stdout_sink(std::string_view record) {
    const ErrnoKeeper keep_errno;
    const std::lock_guard lock(stdout_lock);
    const char* next = record.data();
    std::size_t left = record.size();
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, next, left);
        if (written > 0) {
            next += written;
            left -= static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // a full non-blocking pipe or a closed stdout: the record is dropped
        }
    }
}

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
