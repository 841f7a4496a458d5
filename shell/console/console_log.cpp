// The console: each record is produced straight into its thread's outgoing buffer and handed
// to the sink whole, or, beyond a chunk, in pieces that the sink keeps in order.

#include "shell/console/console_log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace console {
namespace {

// A record's buffer starts small; one that grew for a large record is given back afterwards.
constexpr std::size_t initial_capacity = 4096;
constexpr std::size_t kept_capacity = 64 * 1024;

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

// Never destroyed: worker threads may still log while static objects are torn down at exit.
Console& installed_console() {
    static Console& instance = *new Console;
    return instance;
}

}  // namespace

// The thread's outgoing buffer, which its deliveries take turns to use.
RecordText& thread_record_text();

// Frees a thread's record buffer when the thread ends.
class BufferRelease {
public:
    BufferRelease() = default;
    BufferRelease(const BufferRelease&) = delete;
    BufferRelease& operator=(const BufferRelease&) = delete;
    ~BufferRelease() {
        RecordText& text = thread_record_text();
        // Whatever a hold kept leaves before the buffer goes.
        if (text.kept_) text.end_delivery();
        delete[] text.buffer_;
        text.buffer_ = nullptr;
        text.capacity_ = 0;
        text.size_ = 0;
    }
};

RecordText& thread_record_text() {
    thread_local constinit RecordText text;
    return text;
}

void RecordText::append_in_pieces(std::string_view text) {
    while (!text.empty()) {
        if (size_ == capacity_) make_room(std::min(text.size(), max_room));
        const std::size_t part = std::min(text.size(), capacity_ - size_);
        std::memcpy(buffer_ + size_, text.data(), part);
        size_ += part;
        text.remove_prefix(part);
    }
}

// The buffer grows up to a chunk before anything is handed on, so that once a record has begun
// to leave nothing more is allocated for it.
void RecordText::make_room(std::size_t n) {
    if (capacity_ < chunk_size) {
        const std::size_t wanted =
            std::min(chunk_size, std::max({capacity_ * 2, size_ + n, initial_capacity}));
        if (wanted > capacity_) {
            thread_local BufferRelease release_at_thread_end;
            char* bigger = new char[wanted];
            if (size_ != 0) std::memcpy(bigger, buffer_, size_);
            delete[] buffer_;
            buffer_ = bigger;
            capacity_ = wanted;
        }
    }
    if (n > capacity_ - size_) hand_on(false);
}

void RecordText::hand_on(bool last) {
    ++pieces_;
    const Piece piece{std::string_view(buffer_, size_), std::span(ends_, end_count_), last};
    struct Emptied {
        RecordText& text;
        ~Emptied() {
            text.size_ = 0;
            text.end_count_ = 0;
        }
    } emptied{*this};
    (*sink_)(piece);
}

void RecordText::open_delivery(const Sink& sink, const void* owner) {
    if (sink_ != nullptr && owner_ == owner) return;
    if (sink_ != nullptr) close_delivery();
    if (kept_) {
        if (sink_ == &sink) {
            // What a hold kept goes on with this delivery.
            kept_ = false;
            owner_ = owner;
            return;
        }
        end_delivery();
    }
    sink_ = &sink;
    owner_ = owner;
    pieces_ = 0;
}

void RecordText::end_record() {
    ends_[end_count_++] = size_;
    // A batch of many records leaves in several pieces rather than keep a list of them.
    if (end_count_ == std::size(ends_)) hand_on(false);
}

void RecordText::close_delivery() noexcept {
    // Under a hold a delivery waits for the next, unless it is large, or left in pieces
    // already (records of other threads wait behind those), or has few record ends to spare.
    if (holding_ != 0 && sink_ != nullptr && pieces_ == 0 && size_ <= held_delivery_bytes &&
        end_count_ <= std::size(ends_) / 2) {
        owner_ = nullptr;
        kept_ = true;
        return;
    }
    end_delivery();
}

void RecordText::end_delivery() noexcept {
    kept_ = false;
    try {
        if (sink_ != nullptr && (size_ != 0 || pieces_ != 0)) hand_on(true);
    } catch (...) {
        // Out of memory in the sink, or a failing custom sink: the rest of the delivery is
        // dropped.
    }
    size_ = 0;
    end_count_ = 0;
    sink_ = nullptr;
    owner_ = nullptr;
    if (capacity_ > kept_capacity) {
        delete[] buffer_;
        buffer_ = nullptr;
        capacity_ = 0;
    }
}

void RecordText::abandon_record(std::size_t mark, std::size_t pieces_at_mark) noexcept {
    if (pieces_ == pieces_at_mark && mark <= size_) {
        size_ = mark;
        return;
    }
    // Part of it has left: it is closed where it stands rather than run into the next record.
    if (size_ < capacity_) buffer_[size_++] = '\n';
    if (end_count_ < std::size(ends_)) ends_[end_count_++] = size_;
}

void hold_deliveries() noexcept { ++thread_record_text().holding_; }

void hand_on_deliveries() noexcept {
    RecordText& text = thread_record_text();
    if (!text.kept_) return;
    const ErrnoKeeper keep_errno;
    text.end_delivery();
}

void release_deliveries() noexcept {
    RecordText& text = thread_record_text();
    if (text.holding_ == 0 || --text.holding_ != 0) return;
    hand_on_deliveries();
}

Sink whole_deliveries(std::function<void(std::string_view delivery)> take) {
    struct Partial {
        std::mutex mutex;
        std::map<std::thread::id, std::string> deliveries;
    };
    auto partial = std::make_shared<Partial>();
    return [partial, take = std::move(take)](const Piece& piece) {
        std::string whole;
        {
            std::lock_guard lock(partial->mutex);
            auto it = partial->deliveries.find(std::this_thread::get_id());
            if (it == partial->deliveries.end()) {
                if (piece.last) {
                    whole.assign(piece.text);
                } else {
                    partial->deliveries.emplace(std::this_thread::get_id(), piece.text);
                    return;
                }
            } else {
                it->second.append(piece.text);
                if (!piece.last) return;
                whole = std::move(it->second);
                partial->deliveries.erase(it);
            }
        }
        take(whole);
    };
}

Console::Console() : Console(nullptr, nullptr, nullptr) {}

Console::Console(Sink sink, Clock clock, ZoneOffset zone)
    : sink_(sink ? std::move(sink) : Sink(stdout_sink)),
      clock_(clock ? std::move(clock) : Clock(wall_clock)),
      zone_(zone ? std::move(zone) : ZoneOffset(local_zone_offset)) {}

void Console::write(std::string_view message) const {
    write(Composed([message](RecordText& out) { out.append(message); }));
}

void Console::write(Bytes bytes) const {
    write(Composed([bytes](RecordText& out) { append_byte_literal(out, bytes.data); }));
}

// A single record is a delivery of its own.
void Console::write(Composed message) const { write_record(message, std::nullopt); }

void Console::write(Composed message, TimePoint when) const { write_record(message, when); }

void Console::write_record(Composed message, std::optional<TimePoint> when) const {
    const ErrnoKeeper keep_errno;
    RecordText& out = thread_record_text();
    out.open_delivery(sink_, this);
    std::optional<Stamp> stamp;
    compose(out, message, stamp, when);
    out.close_delivery();
}

// A record begins with an empty line, then the bracketed local time of the moment.
void Console::compose(RecordText& out, Composed message, std::optional<Stamp>& stamp,
                      std::optional<TimePoint> when) const noexcept {
    const std::size_t mark = out.size_;
    const std::size_t pieces_at_mark = out.pieces_;
    try {
        if (!stamp) {
            const TimePoint now = when ? *when : clock_();
            // floor: a moment before 1970 with a fraction belongs to the earlier second.
            const auto second =
                std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
            stamp = Stamp{now, zone_(static_cast<std::time_t>(second))};
        }
        append_record_opening(out, stamp->when, stamp->utc_offset);
        message(out);
        out.push_back('\n');
        out.end_record();
    } catch (...) {
        // Out of memory, or a failing custom sink: the request being served goes on.
        out.abandon_record(mark, pieces_at_mark);
    }
}

RecordBatch::RecordBatch(const Console& target) : target_(target) {}

RecordBatch::RecordBatch(const Console& target, TimePoint when) : target_(target), when_(when) {}

RecordBatch::~RecordBatch() { deliver(); }

void RecordBatch::write(std::string_view message) {
    write(Composed([message](RecordText& out) { out.append(message); }));
}

void RecordBatch::write(Bytes bytes) {
    write(Composed([bytes](RecordText& out) { append_byte_literal(out, bytes.data); }));
}

void RecordBatch::write(Composed message) {
    const ErrnoKeeper keep_errno;
    RecordText& out = thread_record_text();
    out.open_delivery(target_.sink_, this);
    target_.compose(out, message, stamp_, when_);
}

void RecordBatch::deliver() noexcept {
    const ErrnoKeeper keep_errno;
    RecordText& out = thread_record_text();
    if (out.owner_ == this) out.close_delivery();
    stamp_.reset();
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

const Console& current() { return installed_console(); }

Console install_console(Console replacement) {
    return std::exchange(installed_console(), std::move(replacement));
}

}  // namespace console

void VondoMessage(std::string_view text) { console::current().write(text); }

void VondoMessage(const char* text) {
    console::current().write(text != nullptr ? std::string_view(text) : console::null_marker);
}

void VondoMessage(const std::string& text) { console::current().write(std::string_view(text)); }

void VondoMessage(console::Bytes bytes) { console::current().write(bytes); }

void VondoMessage(std::nullopt_t) { console::current().write(console::null_marker); }

void VondoMessage(const std::exception& failure) {
    try {
        console::current().write(console::describe(failure));
    } catch (const std::exception&) {
        // describe() could not allocate; the failure goes unreported rather than thrown on.
    }
}

void VondoMessage(const std::optional<std::string_view>& value) {
    console::current().write(value.value_or(console::null_marker));
}

void VondoMessage(console::Composed message) { console::current().write(message); }
