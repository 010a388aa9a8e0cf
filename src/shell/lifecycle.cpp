// The application's life, the same on every desktop: the backend's loop runs
// it, the backend's windows are filed here, and every request to end the
// application comes through here (platform/runtime.hpp).
#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "platform/runtime.hpp"

namespace orvanta::shell {

namespace {

const Error loop_closed{"the event loop no longer takes requests"};

}  // namespace

NativeWindow::~NativeWindow() = default;

Runtime::~Runtime() = default;

Result<> Runtime::open_desktop() {
    ui_thread_ = std::this_thread::get_id();
    return connect_desktop();
}

void Runtime::run_loop(const AppHandle& app, RunEventHandler on_run_event) {
    const LoopEnd end = run_until_exit(app, std::move(on_run_event));
    int exit_code = end.exit_code;
    std::fflush(nullptr);
    if (end.restart) {
        if (auto started = start_again(end.restart_program); !started) {
            std::fprintf(stderr, "orvanta: restart failed: %s\n", started.error().message.c_str());
            exit_code = 1;
        }
    }
    std::fflush(nullptr);
    end_process(exit_code);
    std::abort();  // end_process never returns; the compiler cannot see that through the virtual call
}

LoopEnd Runtime::run_until_exit(const AppHandle& app, RunEventHandler on_run_event) {
    app_.emplace(app);
    on_run_event_ = std::move(on_run_event);
    accepting_requests_ = true;
    // Set-up runs inside the loop, so an exit it requests ends the loop.
    run_native_loop([this] { start(); });

    accepting_requests_ = false;
    // Nothing runs queued work any more; dropping it frees what it holds.
    queued_.close();
    emit({RunEventKind::Exit, std::nullopt});
    loop_ended();
    // By label: destroying one window drops its record (window_closed).
    std::vector<std::string> labels;
    for (auto& [label, window] : window_records()) labels.push_back(label);
    for (const auto& label : labels)
        if (NativeWindow* window = window_record(label)) destroy_window(*window);
    return end_;
}

bool Runtime::has_window(std::string_view label) {
    std::lock_guard lock(windows_mutex_);
    return windows_.contains(label);
}

Result<> Runtime::window_request(const std::string& label, WindowRequest request) {
    return on_window(label, [this, request](NativeWindow& window) { carry_out(window, request); });
}

Result<> Runtime::navigate(const std::string& label, const std::string& url) {
    return on_window(label, [this, label, url](NativeWindow& window) { navigate_window(label, window, url); });
}

// Always queued from other threads: a toolkit's "invoke" would run the
// function on the calling worker whenever it happens to own the loop.
void Runtime::dispatch(std::function<void()> fn) {
    if (is_ui_thread() && accepting_requests_) {
        fn();
        return;
    }
    if (queued_.push(std::move(fn))) wake_loop();
}

void Runtime::request_exit(std::optional<int> exit_code) {
    dispatch([this, exit_code] { exit_requested(exit_code); });
}

void Runtime::request_restart(std::optional<std::string> program) {
    dispatch([this, program = std::move(program)] {
        if (!accepting_requests_ || exiting_) return;
        end_.restart = true;
        if (program) end_.restart_program = *program;
        exit_requested(0);
    });
}

void Runtime::run_queued() {
    for (auto& fn : queued_.take()) fn();
}

void Runtime::exit_requested(std::optional<int> exit_code) {
    assert(is_ui_thread() && "an exit request reaches the loop through dispatch");
    if (!accepting_requests_) return;
    emit({RunEventKind::ExitRequested, exit_code});
    if (!exiting_) {
        exiting_ = true;
        exit_begun = true;
        end_.exit_code = exit_code.value_or(0);
        quit_loop();
    }
}

void Runtime::loop_failed(const std::string& why) {
    // Not an exit anyone asked for: said, and ended with 1 after the server
    // was stopped as on any other way out.
    std::fprintf(stderr, "orvanta: %s\n", why.c_str());
    exit_begun = true;
    emit({RunEventKind::ExitRequested, 1});
    exiting_ = true;
    end_.exit_code = 1;
}

void Runtime::add_window(const std::string& label, std::unique_ptr<NativeWindow> window) {
    std::lock_guard lock(windows_mutex_);
    windows_[label] = std::move(window);
}

void Runtime::window_closed(const std::string& label) {
    bool last = false;
    std::unique_ptr<NativeWindow> gone;  // dropped outside the lock
    {
        std::lock_guard lock(windows_mutex_);
        auto found = windows_.find(label);
        if (found == windows_.end()) return;
        gone = std::move(found->second);
        windows_.erase(found);
        last = windows_.empty();
    }
    if (last && accepting_requests_) exit_requested(std::nullopt);
}

NativeWindow* Runtime::window_record(std::string_view label) {
    std::lock_guard lock(windows_mutex_);
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second.get();
}

std::vector<std::pair<std::string, NativeWindow*>> Runtime::window_records() {
    std::lock_guard lock(windows_mutex_);
    std::vector<std::pair<std::string, NativeWindow*>> all;
    for (auto& [label, window] : windows_) all.emplace_back(label, window.get());
    return all;
}

void Runtime::start() {
    if (!start_application(*app_)) {
        exit_requested(1);
        return;
    }
    emit({RunEventKind::Ready, std::nullopt});
}

bool Runtime::start_application(const AppHandle& app) {
    assert(is_ui_thread());
    for (const auto& settings : context.settings.windows)
        if (settings.create_at_start) create_window(settings);
    for (auto& started : on_windows_created) started();
    if (!setup) return true;
    if (auto done = setup(app); !done) {
        std::fprintf(stderr, "error while running the set-up hook: %s\n", done.error().message.c_str());
        return false;
    }
    return true;
}

Result<> Runtime::on_window(const std::string& label, std::function<void(NativeWindow&)> request) {
    if (!accepting_requests_) return loop_closed;
    dispatch([this, label, request = std::move(request)] {
        if (NativeWindow* window = window_record(label)) request(*window);
    });
    return {};
}

void Runtime::emit(const RunEvent& event) {
    if (on_run_event_) on_run_event_(*app_, event);
}

}  // namespace orvanta::shell
