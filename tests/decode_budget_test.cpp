// The budget that decodes running at once share: charges fit or wait, are given back when they
// end, and a charge that finds no room in time, or could never fit, is turned away.

#include "api/decode_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "support/eventually.hpp"

namespace {
using namespace std::chrono_literals;
using api::DecodeBudget;
using testing_support::eventually;

TEST(DecodeBudget, ChargesAddUpAndAreGivenBack) {
    DecodeBudget budget(100, 0ms);
    {
        auto first = budget.reserve(60);
        ASSERT_TRUE(first.has_value());
        auto second = budget.reserve(40);
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(budget.charged_bytes(), 100u);
        EXPECT_FALSE(budget.reserve(1).has_value());  // full, and no time to wait
        auto moved = std::move(*second);
        second.reset();
        EXPECT_EQ(budget.charged_bytes(), 100u);  // a moved charge is given back once
    }
    EXPECT_EQ(budget.charged_bytes(), 0u);
    EXPECT_TRUE(budget.reserve(100).has_value());
    EXPECT_EQ(budget.charged_bytes(), 0u);
}

TEST(DecodeBudget, MoreThanTheTotalNeverFitsAndDoesNotWait) {
    DecodeBudget budget(100, std::chrono::hours(1));
    EXPECT_FALSE(budget.reserve(101).has_value());
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_EQ(budget.charged_bytes(), 0u);
}

// A handler that must not wait (on a connection's own thread) asks whether there is room and
// takes it only if it is there now, however long others may wait.
TEST(DecodeBudget, TryingNeverWaits) {
    DecodeBudget budget(100, std::chrono::hours(1));
    auto held = budget.try_reserve(70);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(budget.has_room(30));
    EXPECT_FALSE(budget.has_room(31));
    EXPECT_FALSE(budget.try_reserve(31).has_value());
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_FALSE(budget.has_room(101));
    EXPECT_FALSE(budget.try_reserve(101).has_value());
    auto rest = budget.try_reserve(30);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(budget.charged_bytes(), 100u);
    held.reset();
    EXPECT_TRUE(budget.has_room(70));
}

TEST(DecodeBudget, AWaitingChargeGetsTheRoomThatIsGivenBack) {
    DecodeBudget budget(100, std::chrono::hours(1));
    std::optional<DecodeBudget::Charge> held = budget.reserve(80);
    ASSERT_TRUE(held.has_value());
    auto waiter = std::async(std::launch::async, [&] {
        auto charge = budget.reserve(50);
        return charge.has_value() ? charge->bytes() : 0u;
    });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    held.reset();
    EXPECT_EQ(waiter.get(), 50u);
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_EQ(budget.charged_bytes(), 0u);
}

TEST(DecodeBudget, AChargeThatFindsNoRoomInTimeIsTurnedAway) {
    DecodeBudget budget(100, 1ms);
    auto held = budget.reserve(100);
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(budget.reserve(1).has_value());
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_EQ(budget.charged_bytes(), 100u);
}

}  // namespace
