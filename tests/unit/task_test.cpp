// Tasks on the task runner: an exception that leaves one must never end the
// process (on a worker thread it would), and whoever waits hears of it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "shell/shell.hpp"

namespace {

using orvanta::shell::run_task;
using namespace std::chrono_literals;

TEST(RunTask, AnExceptionLeavingATaskIsCaughtAndReportedAndTheRunnerGoesOn) {
    boost::asio::thread_pool tasks(1);

    std::promise<std::string> reported;
    run_task(
        tasks, "thrower", [] { throw std::length_error("cannot create std::vector larger than max_size()"); },
        [&reported](const std::string& error) { reported.set_value(error); });
    auto report = reported.get_future();
    ASSERT_EQ(report.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(report.get(), "cannot create std::vector larger than max_size()");

    // Nobody to tell, something that is no std::exception, a report that
    // throws in turn: all caught, and the same worker runs the next task.
    run_task(tasks, "silent", [] { throw std::runtime_error("nobody listens"); });
    run_task(
        tasks, "odd", [] { throw 42; }, [](const std::string& error) { EXPECT_FALSE(error.empty()); });
    run_task(
        tasks, "bad reporter", [] { throw std::runtime_error("first"); },
        [](const std::string&) { throw std::runtime_error("second"); });
    std::promise<void> ran;
    run_task(tasks, "after them", [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    tasks.join();
}

TEST(RunTask, ATaskThatSucceedsReportsNothing) {
    boost::asio::thread_pool tasks(1);
    bool ran = false, reported = false;
    run_task(
        tasks, "fine", [&ran] { ran = true; }, [&reported](const std::string&) { reported = true; });
    tasks.join();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(reported);
}

}  // namespace
