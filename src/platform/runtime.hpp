// What every desktop backend implements. The core reaches it only through
// AppHandle; the application's assembly picks the backend with make_runtime().
#pragma once

#include <atomic>
#include <memory>

#include "shell/shell.hpp"

namespace orvanta::shell {

enum class WindowRequest { Show, Unminimize, Focus };

class Runtime {
public:
    // Enough workers that two blocking dialogs cannot starve the long-running tasks.
    static constexpr int task_threads = 4;

    virtual ~Runtime();

    // Filled by the builder before the desktop is opened; read-only afterwards,
    // so any thread may read them.
    config::AppContext context;
    std::map<std::type_index, std::shared_ptr<void>> managed;
    SetupHook setup;
    CommandHandler command_handler;
    boost::asio::thread_pool tasks{task_threads};

    // Called on the UI thread once the configured windows exist, before the
    // set-up hook (facilities use it to start listening for the outside world).
    std::vector<std::function<void()>> on_windows_created;
    // Set on the UI thread once the application has begun to exit; any thread
    // may read it. From then on the instance takes no later launch: that
    // launch waits until this process is gone and becomes the instance.
    std::atomic<bool> exit_begun = false;

    // Connects to the desktop; fails when there is no display.
    virtual Result<> open_desktop() = 0;
    [[noreturn]] virtual void run_loop(const AppHandle& app, RunEventHandler on_run_event) = 0;

    virtual bool has_window(std::string_view label) = 0;
    virtual Result<> window_request(const std::string& label, WindowRequest request) = 0;
    virtual Result<> navigate(const std::string& label, const std::string& url) = 0;

    virtual void dispatch(std::function<void()> fn) = 0;
    // Whether the calling thread is the UI thread: the one that opened the
    // desktop and runs the loop. Any thread may ask.
    virtual bool is_ui_thread() const = 0;
    virtual void request_exit(std::optional<int> exit_code) = 0;
    virtual void request_restart(std::optional<std::string> program) = 0;
    virtual void show_error_message(const std::string& title, const std::string& message) = 0;
    virtual Result<> create_tray_icon(const AppHandle& app, TrayIconSpec spec) = 0;

protected:
    // What every backend does once its loop runs, on the UI thread: makes the
    // configured windows (through create_window), tells those waiting for
    // them, then runs the set-up hook. False when the hook failed (said on
    // standard error): the backend then ends the application with code 1.
    bool start_application(const AppHandle& app,
                           const std::function<void(const config::WindowSettings&)>& create_window);
};

// The backend of this build.
std::shared_ptr<Runtime> make_runtime();

}  // namespace orvanta::shell
