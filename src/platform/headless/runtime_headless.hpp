// A desktop with no toolkit: windows are records, the loop is a queue, dialogs
// and tray icons are written down. The application runs on it as on any
// desktop, so its orchestration can be tested without a display; a test acts
// as the user would (closing a window, choosing a tray item) and reads what a
// user would see.
//
// Threads: everything public may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime.hpp"

namespace orvanta::shell::headless {

struct WindowState {
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    std::vector<std::string> addresses;  // every address loaded, the start page first
};

struct Dialog {
    std::string title;
    std::string message;

    friend bool operator==(const Dialog&, const Dialog&) = default;
};

// What the desktop shows, at one moment.
struct DesktopState {
    std::map<std::string, WindowState> windows;
    std::vector<Dialog> dialogs;  // every error message shown, in order; each is dismissed at once
    std::vector<std::string> tray_items;
};

class HeadlessRuntime final : public Runtime {
public:
    DesktopState state();
    // Waits until `holds` is true of the desktop's state; false when it is
    // still not after `limit`.
    bool wait_until(const std::function<bool(const DesktopState&)>& holds, std::chrono::milliseconds limit);

    // The user's actions, carried out on the UI thread.
    void close_window(const std::string& label);
    void minimize_window(const std::string& label);
    void choose_tray_item(const std::string& item_id);
    // The desktop's session ends (logging out): the application is asked to end.
    void end_session();

    void show_error_message(const std::string& title, const std::string& message) override;
    Result<> create_tray_icon(const AppHandle& app, TrayIconSpec spec) override;

protected:
    Result<> connect_desktop() override { return {}; }
    void run_native_loop(std::function<void()> first) override;
    void wake_loop() override;
    void quit_loop() override;
    void create_window(const config::WindowSettings& settings) override;
    void carry_out(NativeWindow& window, WindowRequest request) override;
    void navigate_window(const std::string& label, NativeWindow& window, const std::string& url) override;
    void destroy_window(NativeWindow& window) override;
    // Nothing is started: the caller of run_until_exit learns of the restart.
    Result<> start_again(const std::string&) override { return {}; }
    [[noreturn]] void end_process(int exit_code) override;

private:
    // Changes what the desktop shows, and tells those waiting for a change.
    void change(const std::function<void(DesktopState&)>& edit);

    std::mutex mutex_;
    std::condition_variable changed_;
    DesktopState shown_;
    bool woken_ = false;
    bool quit_ = false;
    std::optional<AppHandle> tray_owner_;
    TrayIconSpec tray_;  // UI thread only
};

}  // namespace orvanta::shell::headless
