/*
 * Checks that the application context is built on a separate, named thread with enough stack, and
 * that fatal start-up errors print one line and exit with the fatal code. The fatal cases run in
 * child processes, while the successful build runs here and reports through captured variables.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace {

using orvanta::app::build_context_on_startup_thread;
using orvanta::app::fatal_exit_code;
using orvanta::config::AppContext;

struct FatalCase {
    const char* what;
    std::function<void()> action;
    const char* stderr_pattern;  // the whole of standard error
};

TEST(StartupTest, FatalStartupPathsReportOneLineAndExitWith101) {
    // This style runs the test program afresh for each child instead of going on from a bare fork,
    // which matters because the actions start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // SIZE_MAX is a stack size that cannot be granted, which forces thread creation to fail.
    const std::vector<FatalCase> cases = {
        {"the start-up thread cannot be created",
         [] { build_context_on_startup_thread([] { return AppContext{}; }, SIZE_MAX); },
         "^unable to create thread with 8MiB stack\n$"},
        {"the context builder throws",
         [] { build_context_on_startup_thread([]() -> AppContext { throw std::runtime_error("bad version"); }); },
         "^the generated application context failed during its creation\n$"},
        {"the application cannot be built", [] { orvanta::app::fatal_stop("error while building the application: x"); },
         "^error while building the application: x\n$"},
    };
    for (const auto& c : cases) {
        // The action runs only in the child, so its exit does not end this loop.
        EXPECT_EXIT(c.action(), testing::ExitedWithCode(fatal_exit_code), c.stderr_pattern) << c.what;
    }
}

// The defaults fail the checks, so a pthread query that fails cannot pass unnoticed.
struct BuilderThread {
    bool other_thread = false;
    std::size_t stack_bytes = 0;
    std::string name;
};

TEST(StartupTest, ContextIsBuiltOnANamedThreadWithAtLeast8MiBOfStack) {
    const pthread_t caller = pthread_self();
    BuilderThread seen;
    const auto context = build_context_on_startup_thread([&] {
        seen.other_thread = !pthread_equal(pthread_self(), caller);
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &seen.stack_bytes);
            pthread_attr_destroy(&attributes);
        }
        // Linux limits thread names to 16 bytes with the terminator; "app-context" takes 12.
        char name[16] = {};
        if (pthread_getname_np(pthread_self(), name, sizeof name) == 0) seen.name = name;
        AppContext built;
        built.settings.product_name = "built on the start-up thread";
        return built;
    });
    EXPECT_TRUE(seen.other_thread);
    EXPECT_GE(seen.stack_bytes, std::size_t{8} * 1024 * 1024);
    EXPECT_EQ(seen.name, "app-context");
    EXPECT_EQ(context.settings.product_name, "built on the start-up thread");
}

}  // namespace
