// The connection's clocks on a clock the test moves: the moving deadline that ends slow and
// silent connections, and the notice that the worker pool has gone quiet.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>

#include "support/fake_timer.hpp"
#include "web/deadline.hpp"
#include "web/worker_pool.hpp"

namespace {
using namespace std::chrono_literals;
using testing_support::FakeTimer;

class MovingDeadline : public ::testing::Test {
protected:
    void SetUp() override {
        deadline_.on_expiry(owner_, [this] { ++expired_; });
    }

    boost::asio::io_context context_;
    web::detail::BasicDeadline<FakeTimer> deadline_{context_.get_executor()};
    std::shared_ptr<int> owner_ = std::make_shared<int>(0);
    int expired_ = 0;
};

TEST_F(MovingDeadline, EndsOnceItsTimeHasPassed) {
    deadline_.set(1s);
    FakeTimer::advance(999ms);
    EXPECT_EQ(expired_, 0);
    FakeTimer::advance(1ms);
    EXPECT_EQ(expired_, 1);
    FakeTimer::advance(1h);
    EXPECT_EQ(expired_, 1);
}

TEST_F(MovingDeadline, MovedLaterWaitsForTheRest) {
    deadline_.set(1s);
    FakeTimer::advance(600ms);
    deadline_.set(1s);  // now due at 1.6 s; the timer, set for 1 s, waits again
    FakeTimer::advance(999ms);
    EXPECT_EQ(expired_, 0);
    FakeTimer::advance(1ms);
    EXPECT_EQ(expired_, 1);
}

TEST_F(MovingDeadline, MovedEarlierMovesTheTimer) {
    deadline_.set(30s);
    deadline_.set(1s);
    FakeTimer::advance(1s);
    EXPECT_EQ(expired_, 1);
}

TEST_F(MovingDeadline, ClearedNeverEndsUntilSetAgain) {
    deadline_.set(1s);
    deadline_.clear();  // the application has the request
    FakeTimer::advance(1h);
    EXPECT_EQ(expired_, 0);
    deadline_.set(1s);
    FakeTimer::advance(1s);
    EXPECT_EQ(expired_, 1);
}

TEST_F(MovingDeadline, CancelledOrOwnerGoneNeverEnds) {
    deadline_.set(1s);
    deadline_.cancel();
    FakeTimer::advance(1h);
    EXPECT_EQ(expired_, 0);

    deadline_.set(1s);
    owner_.reset();
    FakeTimer::advance(1h);
    EXPECT_EQ(expired_, 0);
}

class QuietPool : public ::testing::Test {
protected:
    // Runs what was posted and what is due, moves the clock on by `by`, and runs what is due
    // then, until nothing is left.
    void advance(std::chrono::milliseconds by = {}) {
        settle();
        FakeTimer::advance(by);
        settle();
    }
    void settle() {
        while (true) {
            context_.restart();
            if (context_.poll() + FakeTimer::advance() == 0) return;
        }
    }
    void one_job() {
        watch_.job_started();
        watch_.job_finished();
        advance();
    }

    boost::asio::io_context context_;
    int reports_ = 0;
    web::detail::BasicQuietWatch<FakeTimer> watch_{context_.get_executor(), context_.get_executor(),
                                                   200ms, [this] { ++reports_; }};
};

TEST_F(QuietPool, ReportsOncePerQuietSpell) {
    one_job();
    advance(199ms);
    EXPECT_EQ(reports_, 0);
    advance(1ms);
    EXPECT_EQ(reports_, 1);
    advance(1h);
    EXPECT_EQ(reports_, 1);

    one_job();
    advance(200ms);
    EXPECT_EQ(reports_, 2);
}

TEST_F(QuietPool, WithoutWorkNothingIsReported) {
    advance(1h);
    EXPECT_EQ(reports_, 0);
}

TEST_F(QuietPool, WorkCloserThanTheQuietTimeIsOneBusySpell) {
    for (int i = 0; i < 4; ++i) {
        one_job();
        advance(150ms);
        EXPECT_EQ(reports_, 0) << i;
    }
    advance(50ms);
    EXPECT_EQ(reports_, 1);
}

TEST_F(QuietPool, AJobStillRunningIsNotQuiet) {
    one_job();
    watch_.job_started();
    advance(1h);
    EXPECT_EQ(reports_, 0);
    watch_.job_finished();
    advance(199ms);
    EXPECT_EQ(reports_, 0);
    advance(1ms);
    EXPECT_EQ(reports_, 1);
}

TEST_F(QuietPool, StoppedReportsNothing) {
    one_job();
    watch_.stop();
    advance(1h);
    one_job();
    advance(1h);
    EXPECT_EQ(reports_, 0);
}

}  // namespace
