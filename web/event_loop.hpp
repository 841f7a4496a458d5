#pragma once
// One I/O thread's event loop: its epoll set is the thread's only wait. A turn takes what the
// set reports (its sockets, and the wake-up of tasks posted from other threads), fires the
// timers that are due and runs the tasks posted, then waits again, no longer than the next
// timer allows.
//
// Sockets are watched edge-triggered: each is registered once and reported when something new
// happens to it, so a connection that has read its socket empty waits for the next report and
// costs no system call before it. A turn takes at most `reports_per_turn` reports; the set
// keeps the rest ready and hands them out on the next turn, so a long queue of ready sockets
// is served in turns that leave room for timers and posted tasks in between.
//
// Reports name their watcher by a slot and the slot's generation, never by address, so a
// report for a descriptor already closed here reaches no one. Closing a descriptor takes it
// out of the set, as long as no other descriptor refers to it (a child's copy until its exec).
//
// Everything but post(), keep()/done(), let_go() and stop() happens on the loop's own thread.

#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "web/timer_heap.hpp"

namespace web::detail {

class EventLoop {
public:
    using Clock = Timer::Clock;
    using Task = std::function<void()>;
    // Where the loop reads the time, once per turn (a test gives a clock of its own).
    using Now = Clock::time_point (*)();

    // What a watched descriptor reports to.
    class Watcher {
    public:
        // `events`: the epoll events reported. Must not throw.
        virtual void on_events(std::uint32_t events) noexcept = 0;

    protected:
        ~Watcher() = default;
    };
    // What work done elsewhere hands back to the loop: made, its memory taken, before the work
    // starts, so that handing it back cannot fail.
    class Reply {
    public:
        virtual ~Reply() = default;
        // On the loop's thread, once; a reply the loop ends without delivering is destroyed.
        virtual void deliver() noexcept = 0;

    private:
        friend class EventLoop;
        Reply* next_ = nullptr;
    };

    using Token = std::uint32_t;
    static constexpr Token none = ~Token{0};
    static constexpr int reports_per_turn = 32;

    // Throws boost::system::system_error when no epoll set or event descriptor can be made.
    explicit EventLoop(Now clock = &Clock::now);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Reports `descriptor`'s `events` (EPOLLET among them for edge-triggered reports) to
    // `watcher` from now on, until `closed` is called with the token returned. `watcher` must
    // live until then. `none`, with `ec` set, on failure.
    Token watch(int descriptor, std::uint32_t events, Watcher& watcher,
                boost::system::error_code& ec);
    // The descriptor of `token` was closed (which took it out of the set), or is about to be:
    // nothing more is reported to its watcher. `none` does nothing.
    void closed(Token token) noexcept;
    // Takes `descriptor`, still open, out of the set: nothing more is reported of it.
    void unwatch(int descriptor, Token token) noexcept;

    TimerHeap& timers() noexcept { return timers_; }
    Clock::time_point now() const noexcept { return timers_.now(); }

    // Runs `task` on the loop's thread, after what the current turn is doing. From any thread;
    // from another, it wakes the loop if it waits.
    void post(Task task);
    // Delivers `reply` on the loop's thread, replies in the order posted, before the tasks of the
    // same turn. Allocates nothing, so never fails. From any thread; wakes the loop as post does.
    void post(std::unique_ptr<Reply> reply) noexcept;
    // Work outside the loop that will post back to it: until as many done() as keep(), a loop
    // let go does not end for want of work. From any thread.
    void keep() noexcept { kept_.fetch_add(1, std::memory_order_relaxed); }
    void done() noexcept;

    // Runs turns until stop(), or, once let go, until nothing is left: no descriptor watched,
    // no timer pending, no task posted, no work kept; or until its epoll set fails.
    void run();
    // From now on, run() ends once nothing is left. From any thread.
    void let_go();
    // run() ends after the current turn, whatever is left. From any thread.
    void stop();
    // One turn; waits for something to happen only when `may_wait`. For tests, and run().
    void turn(bool may_wait);
    // Run around the work of each turn, once it has something to do.
    void around_turns(std::function<void()> before, std::function<void()> after);

private:
    struct Slot {
        Watcher* watcher = nullptr;  // null while free
        std::uint32_t generation = 0;
    };

    bool has_work() const noexcept;
    int wait_limit() const noexcept;
    void wake() noexcept;
    void run_posted();
    // The replies posted, first to last; with posted_mutex_ held.
    Reply* take_replies() noexcept;
    // Hands each reply of the list from `first` on to `use`, then destroys it.
    template <class Use>
    static void for_each_reply(Reply* first, Use use) noexcept;
    void report(std::uint64_t data, std::uint32_t events) noexcept;

    Now now_;
    std::function<void()> before_turn_;
    std::function<void()> after_turn_;
    int set_ = -1;
    int wake_ = -1;  // an eventfd in the set: written when a task is posted to a waiting loop
    TimerHeap timers_;
    std::vector<Slot> slots_;
    std::vector<Token> free_slots_;
    std::size_t watched_ = 0;

    std::mutex posted_mutex_;
    std::vector<Task> posted_;   // guarded by posted_mutex_
    std::vector<Task> running_;  // the tasks of this turn, on the loop's thread
    Reply* replies_ = nullptr;   // first and last of the replies posted, guarded by posted_mutex_
    Reply* last_reply_ = nullptr;
    std::atomic<bool> any_posted_{false};
    std::atomic<bool> waiting_{false};  // in epoll_wait, or about to be
    std::atomic<std::size_t> kept_{0};
    std::atomic<bool> let_go_{false};
    std::atomic<bool> stopped_{false};
};

}  // namespace web::detail
