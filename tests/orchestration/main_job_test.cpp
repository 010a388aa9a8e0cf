// The main job end to end on the headless desktop: the application's own
// assembly starts the fixture server (which sits beside this program under
// the server's name), logs what it prints, waits for it and switches the
// window, and reports its end; the test acts as the user and reads what a
// user would see. Each run has a HOME of its own, where the log goes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "platform/headless/runtime_headless.hpp"
#include "temp_dir.hpp"

namespace orvanta::shell::headless {

void PrintTo(const Dialog& dialog, std::ostream* out) {
    *out << "\"" << dialog.title << "\": \"" << dialog.message << "\"";
}

}  // namespace orvanta::shell::headless

namespace {

using namespace std::chrono_literals;
using orvanta::shell::AppHandle;
using orvanta::shell::LoopEnd;
using orvanta::shell::RunEvent;
using orvanta::shell::RunEventKind;
using orvanta::shell::headless::DesktopState;
using orvanta::shell::headless::Dialog;
using orvanta::shell::headless::HeadlessRuntime;

// Generous: the machine may be loaded, and no test here asserts speed.
constexpr auto patience = 60s;
const std::string gateway_page = "http://127.0.0.1:4890/";

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Whether the process has ended (a zombie waiting to be reaped has).
bool process_ended(const std::string& pid) {
    const std::string stat = file_text("/proc/" + pid + "/stat");
    if (stat.empty()) return true;
    const auto state = stat.rfind(')');
    return state != std::string::npos && stat.compare(state, 3, ") Z") == 0;
}

bool eventually(const std::function<bool()>& holds) {
    for (const auto give_up = std::chrono::steady_clock::now() + patience; !holds();) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool shows_gateway(const DesktopState& state) {
    auto main = state.windows.find("main");
    return main != state.windows.end() && main->second.visible && main->second.focused &&
           main->second.addresses.back() == gateway_page;
}

std::string fixture_text(const std::map<std::string, std::string>& fixture) {
    std::string text;
    for (const auto& [name, value] : fixture) text += name + "=" + value + " ";
    return text;
}

std::string describe(const std::vector<RunEvent>& events) {
    std::string text;
    for (const auto& event : events) {
        text += event.kind == RunEventKind::Ready           ? "Ready"
                : event.kind == RunEventKind::ExitRequested ? "ExitRequested"
                                                            : "Exit";
        if (event.exit_code) text += "(" + std::to_string(*event.exit_code) + ")";
        text += " ";
    }
    return text;
}

class MainJob : public ::testing::Test {
protected:
    static void SetUpTestSuite() { context_ = orvanta::app::build_context_on_startup_thread(); }

    void SetUp() override { set("HOME", home_.path().string()); }

    void TearDown() override {
        if (app_thread_.joinable()) {
            if (ended_.wait_for(patience) != std::future_status::ready) {
                desktop_->end_session();  // a failed test leaves no loop behind
                ended_.wait_for(patience);
            }
            app_thread_.join();
        }
        // What the application left running (the readiness poller, a dialog
        // task) ends with its task runner, not later in another test's run.
        desktop_->tasks.stop();
        desktop_->tasks.join();
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

    // For the server, which inherits our environment.
    void set(const std::string& name, const std::string& value) {
        if (!saved_.contains(name)) {
            const char* before = std::getenv(name.c_str());
            saved_[name] = before ? std::optional<std::string>(before) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    // Runs the application as the product assembles it, on a UI thread of
    // its own, with the server's behaviour chosen by `fixture`.
    void launch(const std::map<std::string, std::string>& fixture = {}) {
        set("FIXTURE_PID_FILE", (home_ / "server.pid").string());
        set("FIXTURE_GRANDCHILD", "1");
        set("FIXTURE_GRANDCHILD_PID_FILE", (home_ / "grandchild.pid").string());
        for (const auto& [name, value] : fixture) set(name, value);
        std::promise<LoopEnd> ended;
        ended_ = ended.get_future();
        app_thread_ = std::thread([this, ended = std::move(ended)]() mutable {
            orvanta::shell::Builder builder;
            orvanta::app::assemble_main_job(builder);
            auto application = builder.build(context_, desktop_);
            if (!application) {
                ADD_FAILURE() << application.error().message;
                ended.set_value({});
                return;
            }
            ended.set_value(
                desktop_->run_until_exit(application->handle(), [this](const AppHandle& app, const RunEvent& event) {
                    events_.push_back(event);
                    orvanta::app::on_run_event(app, event);
                }));
        });
    }

    // How the loop ended; the run events are complete by then.
    LoopEnd end() {
        if (ended_.wait_for(patience) != std::future_status::ready) {
            ADD_FAILURE() << "the application did not end";
            return {};
        }
        app_thread_.join();
        return ended_.get();
    }

    bool wait_for(const std::function<bool(const DesktopState&)>& holds) {
        return desktop_->wait_until(holds, patience);
    }

    std::string log() const { return file_text(home_ / "Library/Logs/Orvanta/sidecar.log"); }

    // The server and what it started have ended.
    void expect_server_stopped() {
        for (const char* file : {"server.pid", "grandchild.pid"}) {
            const std::string pid = file_text(home_ / file);
            ASSERT_FALSE(pid.empty()) << file;
            EXPECT_TRUE(eventually([&] { return process_ended(pid.substr(0, pid.find('\n'))); })) << file;
        }
    }

    static inline orvanta::config::AppContext context_;
    orvanta::test::TempDir home_{"orvanta-main-job"};
    std::map<std::string, std::optional<std::string>> saved_;
    std::shared_ptr<HeadlessRuntime> desktop_ = std::make_shared<HeadlessRuntime>();
    std::thread app_thread_;
    std::future<LoopEnd> ended_;
    std::vector<RunEvent> events_;  // the UI thread's, read once it has ended
};

TEST_F(MainJob, ServerOutputIsLoggedAndItsReadyInterfaceReplacesTheSplashPage) {
    // Quiet: the server's own lines (when it starts listening, when it
    // notices its input closing before the stop lands) would race the test.
    launch({{"FIXTURE_STDOUT_HEX", hex("first\nsecond  \n")}, {"FIXTURE_QUIET", "1"}});
    ASSERT_TRUE(wait_for(shows_gateway));
    const DesktopState shown = desktop_->state();
    EXPECT_EQ(shown.windows.at("main").addresses,
              (std::vector<std::string>{"orvanta://localhost/splash.html", gateway_page}));
    EXPECT_EQ(shown.tray_items, (std::vector<std::string>{"show", "quit"}));
    EXPECT_TRUE(shown.dialogs.empty());

    desktop_->choose_tray_item("quit");
    const LoopEnd ended = end();
    EXPECT_EQ(ended.exit_code, 0);
    expect_server_stopped();
    // In the order printed, white space at the end trimmed; the pump may
    // still be writing the last of it as the loop ends.
    const std::string records = "[out] first\n[out] second\n";
    eventually([&] { return log() == records; });
    EXPECT_EQ(log(), records);
}

TEST_F(MainJob, EveryWayOfEndingStopsTheServer) {
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<HeadlessRuntime>&)> act;
        std::string events;
        bool restart;
    };
    const std::vector<Case> cases{
        {"Quit in the tray", [](const std::shared_ptr<HeadlessRuntime>& desktop) { desktop->choose_tray_item("quit"); },
         "Ready ExitRequested(0) Exit ", false},
        {"the last window closed",
         [](const std::shared_ptr<HeadlessRuntime>& desktop) { desktop->close_window("main"); },
         "Ready ExitRequested Exit ", false},
        {"the session ends", [](const std::shared_ptr<HeadlessRuntime>& desktop) { desktop->end_session(); },
         "Ready ExitRequested(0) Exit ", false},
        {"a restart",
         [](const std::shared_ptr<HeadlessRuntime>& desktop) { AppHandle(desktop).request_restart(std::nullopt); },
         "Ready ExitRequested(0) Exit ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop_ = std::make_shared<HeadlessRuntime>();
        events_.clear();
        launch();
        ASSERT_TRUE(wait_for(shows_gateway));
        c.act(desktop_);
        const LoopEnd ended = end();
        EXPECT_EQ(ended.exit_code, 0);
        EXPECT_EQ(ended.restart, c.restart);
        EXPECT_EQ(ended.restart_program, "");
        EXPECT_EQ(describe(events_), c.events);
        expect_server_stopped();
        EXPECT_TRUE(desktop_->state().dialogs.empty());
        desktop_->tasks.stop();
        desktop_->tasks.join();
    }
}

TEST_F(MainJob, TheServersEndEndsTheApplicationWithItsDialog) {
    const std::string log_path = (home_ / "Library/Logs/Orvanta/sidecar.log").string();
    struct Case {
        std::map<std::string, std::string> fixture;
        int exit_code;
        std::optional<Dialog> dialog;
    };
    const std::vector<Case> cases{
        {{{"FIXTURE_EXIT_CODE", "0"}}, 0, std::nullopt},
        {{{"FIXTURE_EXIT_CODE", "1"}},
         1,
         Dialog{"Orvanta couldn't start",
                "The embedded server crashed during boot.\n\nThis is usually a packaging issue (e.g. a missing native "
                "module). Please attach the sidecar log when reporting:\n\n" +
                    log_path}},
        {{{"FIXTURE_EXIT_CODE", "2"}},
         1,
         Dialog{"Port 4890 in use",
                "Orvanta can't start because port 4890 is already in use.\n\nQuit the conflicting "
                "Orvanta (or npm CLI) instance and try again."}},
        {{{"FIXTURE_EXIT_CODE", "3"}, {"FIXTURE_EXIT_AFTER_MS", "1500"}},
         1,
         Dialog{"Orvanta stopped", "The embedded server exited unexpectedly (code 3). Please relaunch."}},
        {{{"FIXTURE_SIGNAL", "9"}},
         1,
         Dialog{"Orvanta stopped", "The embedded server exited unexpectedly (code -1). Please relaunch."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fixture_text(c.fixture));
        desktop_ = std::make_shared<HeadlessRuntime>();
        events_.clear();
        launch(c.fixture);
        const LoopEnd ended = end();
        EXPECT_EQ(ended.exit_code, c.exit_code);
        EXPECT_FALSE(ended.restart);
        EXPECT_EQ(describe(events_), "Ready ExitRequested(" + std::to_string(c.exit_code) + ") Exit ");
        const DesktopState shown = desktop_->state();
        EXPECT_EQ(shown.dialogs, c.dialog ? std::vector<Dialog>{*c.dialog} : std::vector<Dialog>{});
        desktop_->tasks.stop();
        desktop_->tasks.join();
        for (const auto& [name, value] : c.fixture) ::unsetenv(name.c_str());
    }
}

TEST_F(MainJob, ASecondLaunchBringsTheWindowForward) {
    // The server answers late: the window is still hidden on the splash page.
    launch({{"FIXTURE_LISTEN_DELAY_MS", "3000"}});
    const AppHandle app(desktop_);
    const auto second_launch = [&] { desktop_->dispatch([app] { orvanta::app::on_second_instance(app, {{}, "/"}); }); };
    ASSERT_TRUE(wait_for([](const DesktopState& state) { return state.windows.contains("main"); }));
    EXPECT_FALSE(desktop_->state().windows.at("main").visible);
    second_launch();
    ASSERT_TRUE(wait_for([](const DesktopState& state) {
        const auto& main = state.windows.at("main");
        return main.visible && main.focused && main.addresses.size() == 1;
    }));

    ASSERT_TRUE(wait_for(shows_gateway));
    desktop_->minimize_window("main");
    ASSERT_TRUE(wait_for([](const DesktopState& state) { return state.windows.at("main").minimized; }));
    second_launch();
    ASSERT_TRUE(wait_for([](const DesktopState& state) {
        const auto& main = state.windows.at("main");
        return !main.minimized && main.focused;
    }));

    desktop_->choose_tray_item("quit");
    EXPECT_EQ(end().exit_code, 0);
    expect_server_stopped();
}

}  // namespace
