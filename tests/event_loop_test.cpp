// The event loop an I/O thread runs, on a clock the test moves: its timers (the moving time
// limits of connections), its reports of ready sockets in bounded turns, the tasks posted to it
// from other threads, its end, and the notice that the worker pool has gone quiet.

#include "web/event_loop.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "web/worker_pool.hpp"

namespace {
using namespace std::chrono_literals;
using web::detail::EventLoop;
using web::detail::Timer;

EventLoop::Clock::time_point fake_now = EventLoop::Clock::time_point{} + 1h;
EventLoop::Clock::time_point read_fake_clock() { return fake_now; }

class OnAFakeClock : public ::testing::Test {
protected:
    // Moves the clock on by `by` and runs a turn that does not wait: what is due then fires.
    void advance(std::chrono::nanoseconds by = {}) {
        fake_now += std::chrono::duration_cast<EventLoop::Clock::duration>(by);
        loop_.turn(false);
    }

    EventLoop loop_{&read_fake_clock};
};

// A timer that counts its firings, and notes the order they came in.
struct Counted {
    explicit Counted(EventLoop& loop, std::vector<int>* noted = nullptr, int called = 0)
        : order(noted), name(called), timer(loop.timers(), this, [](void* self) noexcept {
              auto& counted = *static_cast<Counted*>(self);
              ++counted.fired;
              if (counted.order) counted.order->push_back(counted.name);
          }) {}
    int fired = 0;
    std::vector<int>* order;
    int name;
    Timer timer;
};

using Timers = OnAFakeClock;

TEST_F(Timers, FireOnceTheirTimeHasPassed) {
    Counted counted(loop_);
    counted.timer.set(1s);
    advance(999ms);
    EXPECT_EQ(counted.fired, 0);
    advance(1ms);
    EXPECT_EQ(counted.fired, 1);
    EXPECT_FALSE(counted.timer.pending());
    advance(1h);
    EXPECT_EQ(counted.fired, 1);
}

TEST_F(Timers, MovedLaterWaitForTheRest) {
    Counted counted(loop_);
    counted.timer.set(1s);
    advance(600ms);
    counted.timer.set(1s);  // now due at 1.6 s; its place, at 1 s, takes it back for the rest
    advance(400ms);
    EXPECT_EQ(counted.fired, 0);
    EXPECT_TRUE(counted.timer.pending());
    advance(599ms);
    EXPECT_EQ(counted.fired, 0);
    advance(1ms);
    EXPECT_EQ(counted.fired, 1);
}

TEST_F(Timers, MovedEarlierOrCancelled) {
    Counted earlier(loop_);
    earlier.timer.set(30s);
    earlier.timer.set(1s);
    Counted cancelled(loop_);
    cancelled.timer.set(1s);
    cancelled.timer.cancel();
    advance(1s);
    EXPECT_EQ(earlier.fired, 1);
    EXPECT_EQ(cancelled.fired, 0);
    advance(1h);
    EXPECT_EQ(cancelled.fired, 0);
}

TEST_F(Timers, ManyFireInTheOrderOfTheirMoments) {
    std::vector<int> order;
    std::vector<std::unique_ptr<Counted>> timers;
    // Set in a scrambled order, some moved later, some earlier, some cancelled or destroyed.
    for (int i = 0; i < 200; ++i) {
        timers.push_back(std::make_unique<Counted>(loop_, &order, i));
        timers.back()->timer.set(std::chrono::milliseconds((i * 37) % 200 + 1));
    }
    for (int i = 0; i < 200; i += 3) timers[i]->timer.set(std::chrono::milliseconds(i + 1000));
    for (int i = 1; i < 200; i += 5) timers[i]->timer.set(std::chrono::milliseconds(i % 7));
    for (int i = 2; i < 200; i += 11) timers[i]->timer.cancel();
    timers[4].reset();
    std::vector<std::pair<int, int>> expected;  // (moment, name)
    for (int i = 0; i < 200; ++i) {
        if (!timers[i] || !timers[i]->timer.pending()) continue;
        int moment = (i * 37) % 200 + 1;
        if (i % 3 == 0) moment = i + 1000;
        if (i % 5 == 1) moment = i % 7;
        expected.emplace_back(moment, i);
    }
    std::sort(expected.begin(), expected.end());
    for (int ms = 0; ms <= 1200; ++ms) advance(1ms);
    ASSERT_EQ(order.size(), expected.size());
    for (std::size_t i = 1; i < order.size(); ++i) {
        // Those due in the same millisecond may come in any order among themselves.
        const auto moment = [&](int name) {
            return std::find_if(expected.begin(), expected.end(),
                                [&](const auto& e) { return e.second == name; })
                ->first;
        };
        EXPECT_LE(moment(order[i - 1]), moment(order[i])) << i;
    }
}

// More sockets become ready at once than one turn takes: the set keeps the rest and hands them
// out on the next turns, each reported once, with nothing re-armed in between.
TEST_F(OnAFakeClock, ReadySocketsBeyondOneTurnAreReportedOnTheNext) {
    struct Pair final : EventLoop::Watcher {
        std::array<int, 2> ends{-1, -1};
        int reports = 0;
        void on_events(std::uint32_t) noexcept override { ++reports; }
        ~Pair() {
            for (int end : ends) ::close(end);
        }
    };
    constexpr int count = 3 * EventLoop::reports_per_turn + 5;
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < count; ++i) {
        auto pair = std::make_unique<Pair>();
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair->ends.data()), 0);
        boost::system::error_code ec;
        ASSERT_NE(loop_.watch(pair->ends[0], EPOLLIN | EPOLLET, *pair, ec), EventLoop::none);
        pairs.push_back(std::move(pair));
    }
    for (auto& pair : pairs) ASSERT_EQ(::write(pair->ends[1], "x", 1), 1);
    const auto reported = [&] {
        int sum = 0;
        for (auto& pair : pairs) sum += pair->reports;
        return sum;
    };
    for (int turn = 1; turn <= 4; ++turn) {
        advance();
        EXPECT_EQ(reported(), std::min(count, turn * EventLoop::reports_per_turn)) << turn;
    }
    advance();
    for (auto& pair : pairs) EXPECT_EQ(pair->reports, 1);
}

TEST(EventLoopRun, PostedTasksWakeItAndItEndsOnceLetGoWithNothingLeft) {
    EventLoop loop;
    std::atomic<int> ran{0};
    loop.keep();  // work elsewhere that will post back
    std::thread runner([&] { loop.run(); });
    // Posted from other threads while the loop waits for nothing else: each one wakes it.
    for (int i = 0; i < 100; ++i) {
        std::thread([&] { loop.post([&] { ++ran; }); }).join();
    }
    loop.let_go();
    loop.post([&] { ++ran; });
    loop.done();  // the last work: now nothing is left, and run() returns
    runner.join();
    EXPECT_EQ(ran.load(), 101);
}

// A reply, as the worker pool hands an answer back: what it saw when delivered, and whether it
// is gone.
struct TracedReply final : EventLoop::Reply {
    TracedReply(int its_id, std::vector<int>& delivered_ids, std::atomic<int>& destroyed_count,
                std::thread::id& delivered_on)
        : id(its_id), delivered(delivered_ids), destroyed(destroyed_count), where(delivered_on) {}
    ~TracedReply() override { ++destroyed; }
    void deliver() noexcept override {
        delivered.push_back(id);
        where = std::this_thread::get_id();
    }
    int id;
    std::vector<int>& delivered;
    std::atomic<int>& destroyed;
    std::thread::id& where;
};

// Replies come back from other threads, wake the loop, and are delivered once each, in the order
// posted and before the turn's tasks, on the loop's thread; those the loop ends without
// delivering are destroyed with it.
TEST(EventLoopRun, RepliesArriveOnceInOrderOnItsThread) {
    std::vector<int> delivered;
    std::atomic<int> destroyed{0};
    std::thread::id where;
    std::thread::id loop_thread;
    {
        EventLoop loop;
        loop.keep();
        std::thread runner([&] {
            loop_thread = std::this_thread::get_id();
            loop.run();
        });
        for (int i = 0; i < 50; ++i) {
            std::thread([&, i] {
                loop.post(std::make_unique<TracedReply>(i, delivered, destroyed, where));
            }).join();
        }
        loop.let_go();
        loop.done();
        runner.join();
        EXPECT_EQ(where, loop_thread);

        // On one turn: a task posted first still runs after the replies.
        loop.post([&] { delivered.push_back(-1); });
        loop.post(std::make_unique<TracedReply>(50, delivered, destroyed, where));
        loop.post(std::make_unique<TracedReply>(51, delivered, destroyed, where));
        loop.turn(false);
        // Never delivered: the loop ends first.
        loop.post(std::make_unique<TracedReply>(52, delivered, destroyed, where));
    }
    std::vector<int> expected;
    for (int i = 0; i <= 51; ++i) expected.push_back(i);
    expected.push_back(-1);
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(destroyed.load(), 53);
}

TEST(EventLoopRun, StopEndsItWhateverIsLeft) {
    EventLoop loop;
    Counted pending(loop);
    pending.timer.set(1h);
    std::atomic<bool> started{false};
    loop.post([&] { started = true; });
    std::thread runner([&] { loop.run(); });
    while (!started) std::this_thread::yield();
    loop.stop();
    runner.join();
    EXPECT_EQ(pending.fired, 0);
}

class QuietPool : public OnAFakeClock {
protected:
    // Runs what was posted, moves the clock on by `by`, and runs what is due then.
    void pass(std::chrono::milliseconds by = {}) {
        advance();
        advance(by);
        advance();
    }
    void one_job() {
        watch_.job_started();
        watch_.job_finished();
        pass();
    }

    int reports_ = 0;
    web::detail::QuietWatch watch_{loop_, 200ms, [this] { ++reports_; },
                                   [](const std::function<void()>& report) { report(); }};
};

TEST_F(QuietPool, ReportsOncePerQuietSpell) {
    one_job();
    pass(199ms);
    EXPECT_EQ(reports_, 0);
    pass(1ms);
    EXPECT_EQ(reports_, 1);
    pass(1h);
    EXPECT_EQ(reports_, 1);

    one_job();
    pass(200ms);
    EXPECT_EQ(reports_, 2);
}

TEST_F(QuietPool, WithoutWorkNothingIsReported) {
    pass(1h);
    EXPECT_EQ(reports_, 0);
}

TEST_F(QuietPool, WorkCloserThanTheQuietTimeIsOneBusySpell) {
    for (int i = 0; i < 4; ++i) {
        one_job();
        pass(150ms);
        EXPECT_EQ(reports_, 0) << i;
    }
    pass(50ms);
    EXPECT_EQ(reports_, 1);
}

TEST_F(QuietPool, AJobStillRunningIsNotQuiet) {
    one_job();
    watch_.job_started();
    pass(1h);
    EXPECT_EQ(reports_, 0);
    watch_.job_finished();
    pass(199ms);
    EXPECT_EQ(reports_, 0);
    pass(1ms);
    EXPECT_EQ(reports_, 1);
}

TEST_F(QuietPool, StoppedReportsNothing) {
    one_job();
    watch_.stop();
    pass(1h);
    one_job();
    pass(1h);
    EXPECT_EQ(reports_, 0);
}

}  // namespace
