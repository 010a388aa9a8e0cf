#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "shell/ui_queue.hpp"

namespace {

using orvanta::shell::UiQueue;

TEST(UiQueueTest, RunsInOrderAndWakesOncePerBurst) {
    UiQueue queue;
    std::vector<int> ran;
    EXPECT_TRUE(queue.push([&] { ran.push_back(1); }));
    EXPECT_FALSE(queue.push([&] { ran.push_back(2); }));
    for (auto& fn : queue.take()) fn();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_TRUE(queue.push([&] { ran.push_back(3); }));
}

// Work that never runs because the loop ended is freed, not leaked, whether
// it was waiting then or queued afterwards.
TEST(UiQueueTest, ClosingFreesWorkThatWillNeverRun) {
    UiQueue queue;
    auto waiting = std::make_shared<int>(0);
    auto late = std::make_shared<int>(0);
    std::weak_ptr<int> waiting_seen = waiting, late_seen = late;

    queue.push([held = std::move(waiting)] { ++*held; });
    EXPECT_FALSE(waiting_seen.expired());
    queue.close();
    EXPECT_TRUE(waiting_seen.expired());

    EXPECT_FALSE(queue.push([held = std::move(late)] { ++*held; }));
    EXPECT_TRUE(late_seen.expired());
    EXPECT_TRUE(queue.take().empty());
}

}  // namespace
