#include "web/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "web/connection_memory.hpp"
#include "web/standard_error.hpp"

namespace web::detail {
namespace {

// The wake-up's report: its low half is no slot's token.
constexpr std::uint64_t wake_report = ~std::uint64_t{0};

[[noreturn]] void fail(const char* what) {
    throw boost::system::system_error(errno, boost::system::system_category(), what);
}

}  // namespace

EventLoop::EventLoop(Now clock) : now_(clock) {
    set_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (set_ < 0) fail("cannot make an epoll set");
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
        ::close(set_);
        fail("cannot make an event descriptor");
    }
    // Edge-triggered, and never read: every write is a new edge, reported once. The counter
    // would take centuries of wake-ups to fill (wake() empties it if it ever does).
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = wake_report;
    if (::epoll_ctl(set_, EPOLL_CTL_ADD, wake_, &event) != 0) {
        ::close(wake_);
        ::close(set_);
        fail("cannot watch the event descriptor");
    }
    timers_.set_now(now_());
}

EventLoop::~EventLoop() {
    // Tasks and replies never run may hold what unregisters itself here (a connection, its
    // timers).
    {
        std::vector<Task> left;
        Reply* replies = nullptr;
        {
            std::lock_guard lock(posted_mutex_);
            left.swap(posted_);
            replies = take_replies();
        }
        left.clear();
        for_each_reply(replies, [](Reply&) {});
    }
    ::close(wake_);
    ::close(set_);
}

EventLoop::Token EventLoop::watch(int descriptor, std::uint32_t events, Watcher& watcher,
                                  boost::system::error_code& ec) {
    ec = {};
    if (free_slots_.empty()) {
        slots_.emplace_back();
        // Never less room than slots: giving one back (closed) cannot fail.
        free_slots_.reserve(slots_.size());
        free_slots_.push_back(static_cast<Token>(slots_.size() - 1));
    }
    const Token token = free_slots_.back();
    Slot& slot = slots_[token];
    epoll_event event{};
    event.events = events;
    event.data.u64 = (std::uint64_t{slot.generation} << 32) | token;
    if (::epoll_ctl(set_, EPOLL_CTL_ADD, descriptor, &event) != 0) {
        ec = {errno, boost::system::system_category()};
        return none;
    }
    free_slots_.pop_back();
    slot.watcher = &watcher;
    ++watched_;
    return token;
}

void EventLoop::closed(Token token) noexcept {
    if (token >= slots_.size() || slots_[token].watcher == nullptr) return;
    Slot& slot = slots_[token];
    slot.watcher = nullptr;
    ++slot.generation;
    free_slots_.push_back(token);
    --watched_;
}

void EventLoop::unwatch(int descriptor, Token token) noexcept {
    if (token == none) return;
    ::epoll_ctl(set_, EPOLL_CTL_DEL, descriptor, nullptr);
    closed(token);
}

void EventLoop::post(Task task) {
    {
        std::lock_guard lock(posted_mutex_);
        posted_.push_back(std::move(task));
    }
    any_posted_.store(true);
    // The loop either sees the task before it waits, or is woken: it marks itself waiting
    // before it looks (see turn).
    if (waiting_.exchange(false)) wake();
}

void EventLoop::post(std::unique_ptr<Reply> reply) noexcept {
    Reply* const posted = reply.release();
    {
        std::lock_guard lock(posted_mutex_);
        (last_reply_ != nullptr ? last_reply_->next_ : replies_) = posted;
        last_reply_ = posted;
    }
    any_posted_.store(true);
    if (waiting_.exchange(false)) wake();
}

EventLoop::Reply* EventLoop::take_replies() noexcept {
    last_reply_ = nullptr;
    return std::exchange(replies_, nullptr);
}

template <class Use>
void EventLoop::for_each_reply(Reply* first, Use use) noexcept {
    while (first != nullptr) {
        const std::unique_ptr<Reply> reply(first);
        first = std::exchange(reply->next_, nullptr);
        use(*reply);
    }
}

void EventLoop::done() noexcept {
    if (kept_.fetch_sub(1, std::memory_order_acq_rel) == 1 && let_go_.load()) {
        // The loop may be waiting with nothing else left: it looks again.
        if (waiting_.exchange(false)) wake();
    }
}

void EventLoop::let_go() {
    let_go_.store(true);
    if (waiting_.exchange(false)) wake();
}

void EventLoop::stop() {
    stopped_.store(true);
    if (waiting_.exchange(false)) wake();
}

void EventLoop::wake() noexcept {
    const std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return;
        std::uint64_t count = 0;  // full: emptied, which is one more edge when written again
        if (::read(wake_, &count, sizeof count) < 0 && errno != EAGAIN) return;
    }
}

bool EventLoop::has_work() const noexcept {
    return watched_ != 0 || !timers_.empty() || any_posted_.load() ||
           kept_.load(std::memory_order_acquire) != 0;
}

void EventLoop::run() {
    while (!stopped_.load(std::memory_order_relaxed)) {
        if (let_go_.load(std::memory_order_relaxed) && !has_work()) return;
        turn(true);
    }
}

// Milliseconds until the next timer, rounded up so that it is due on waking; -1 for none.
int EventLoop::wait_limit() const noexcept {
    if (stopped_.load(std::memory_order_relaxed)) return 0;
    if (let_go_.load(std::memory_order_relaxed) && !has_work()) return 0;
    if (timers_.empty()) return -1;
    const auto left = timers_.next() - now_();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

void EventLoop::turn(bool may_wait) {
    int limit = 0;
    if (may_wait) {
        waiting_.store(true);
        if (!any_posted_.load()) limit = wait_limit();
    }
    epoll_event events[reports_per_turn];
    int n = ::epoll_wait(set_, events, reports_per_turn, limit);
    waiting_.store(false, std::memory_order_relaxed);
    if (n < 0) {
        if (errno != EINTR) {
            // The set itself failed: waiting on it again would only spin. The loop ends.
            const std::string why =
                boost::system::error_code(errno, boost::system::system_category()).message();
            write_to_stderr({"the event loop's epoll set failed: ", why, "\n"});
            stopped_.store(true);
        }
        n = 0;
    }
    timers_.set_now(now_());
    const connection_memory::TurnKeeping keeping;
    if (before_turn_) before_turn_();
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 != wake_report) report(events[i].data.u64, events[i].events);
    }
    timers_.fire_due();
    run_posted();
    if (after_turn_) after_turn_();
}

void EventLoop::around_turns(std::function<void()> before, std::function<void()> after) {
    before_turn_ = std::move(before);
    after_turn_ = std::move(after);
}

// Tasks posted while these run wait for the next turn.
void EventLoop::run_posted() {
    if (!any_posted_.load()) return;
    Reply* replies = nullptr;
    {
        std::lock_guard lock(posted_mutex_);
        running_.swap(posted_);
        replies = take_replies();
        any_posted_.store(false);
    }
    for_each_reply(replies, [](Reply& reply) { reply.deliver(); });
    for (auto& task : running_) {
        // A failure that escapes a task never ends the thread, nor keeps the others from running.
        try {
            task();
        } catch (const std::exception& failure) {
            write_to_stderr({"a task of the event loop failed: ", failure.what(), "\n"});
        }
        task = nullptr;
    }
    running_.clear();
}

void EventLoop::report(std::uint64_t data, std::uint32_t events) noexcept {
    const auto token = static_cast<Token>(data & 0xffffffffu);
    const auto generation = static_cast<std::uint32_t>(data >> 32);
    if (token >= slots_.size()) return;
    const Slot& slot = slots_[token];
    if (slot.watcher != nullptr && slot.generation == generation) slot.watcher->on_events(events);
}

}  // namespace web::detail
