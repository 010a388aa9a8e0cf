// What every desktop backend implements. The core reaches it only through
// AppHandle; the application's assembly picks the backend with make_runtime().
//
// The application's life is the core's (shell/lifecycle.cpp): exit and
// restart requests and their codes, the run events, the window registry and
// "last window closed", the queue of work for the UI thread and the teardown
// once the loop ends. A backend carries out only the primitives below: it
// connects to its desktop, runs, wakes and quits its loop, and makes, shows,
// focuses, navigates and destroys its windows, dialogs and tray icons.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "shell/shell.hpp"
#include "shell/ui_queue.hpp"

namespace orvanta::shell {

enum class WindowRequest { Show, Unminimize, Focus };

// A backend's own record of one of its windows (its toolkit's handle and
// whatever else it keeps per window). The core files it under the window's
// label and drops it when the backend says the window has gone.
class NativeWindow {
public:
    virtual ~NativeWindow();
};

// How the loop ended, and so what the process does next.
struct LoopEnd {
    int exit_code = 0;
    bool restart = false;
    std::string restart_program;  // empty: this very program
};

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

    // Connects to the desktop; fails when there is no display. The calling
    // thread becomes the UI thread.
    Result<> open_desktop();
    // Runs the loop until the application ends, then ends the process (after
    // starting the program again when a restart was asked for).
    [[noreturn]] void run_loop(const AppHandle& app, RunEventHandler on_run_event);
    // run_loop up to the end of the process: the loop, then the teardown
    // (queued work dropped, the Exit event, the windows destroyed). What
    // remains is said in the result.
    LoopEnd run_until_exit(const AppHandle& app, RunEventHandler on_run_event);

    bool has_window(std::string_view label);
    Result<> window_request(const std::string& label, WindowRequest request);
    Result<> navigate(const std::string& label, const std::string& url);

    // Runs fn on the UI thread: at once when called there while the loop
    // runs, queued otherwise.
    void dispatch(std::function<void()> fn);
    // Whether the calling thread is the UI thread: the one that opened the
    // desktop and runs the loop. Any thread may ask.
    bool is_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }
    void request_exit(std::optional<int> exit_code);
    // Ends the application the normal way (the server is stopped as on every
    // exit) and then starts it again in this process's place.
    void request_restart(std::optional<std::string> program);

    virtual void show_error_message(const std::string& title, const std::string& message) = 0;
    virtual Result<> create_tray_icon(const AppHandle& app, TrayIconSpec spec) = 0;

protected:
    // The backend's primitives. UI thread only, unless said otherwise.

    // Connects to the desktop, on the thread that becomes the UI thread.
    virtual Result<> connect_desktop() = 0;
    // Runs the toolkit's loop until quit_loop(). `first` runs on the UI
    // thread as soon as the loop runs, before any work queued so far.
    virtual void run_native_loop(std::function<void()> first) = 0;
    // Any thread: makes the loop call run_queued() soon.
    virtual void wake_loop() = 0;
    // Ends run_native_loop once the loop is back in control.
    virtual void quit_loop() = 0;
    // Makes a configured window, files it with add_window, and shows it when
    // the settings ask for a visible window.
    virtual void create_window(const config::WindowSettings& settings) = 0;
    virtual void carry_out(NativeWindow& window, WindowRequest request) = 0;
    virtual void navigate_window(const std::string& label, NativeWindow& window, const std::string& url) = 0;
    // Destroys a window; the backend then tells window_closed, as for a
    // window the user closed.
    virtual void destroy_window(NativeWindow& window) = 0;
    // After the loop, before the windows go: what the backend takes down first.
    virtual void loop_ended() {}
    // Starts `program` (empty: this very one) with this process's command
    // line, in this process's place or after it; fails with the system's text.
    virtual Result<> start_again(const std::string& program) = 0;
    // Ends the process at once: workers may still sit in a dialog or a
    // network wait, and nothing they hold needs an orderly teardown.
    [[noreturn]] virtual void end_process(int exit_code) = 0;

    // What the backend tells the core, on the UI thread.

    // Runs the work queued for the UI thread (the answer to wake_loop).
    void run_queued();
    // Somebody (a signal, the desktop's session) asks the application to end.
    void exit_requested(std::optional<int> exit_code);
    // The loop has ended on its own, by a failure of the desktop's: the
    // application ends with 1, its server stopped as on any other exit.
    void loop_failed(const std::string& why);
    void add_window(const std::string& label, std::unique_ptr<NativeWindow> window);
    // The window has gone; with the last one gone the application ends,
    // carrying no exit code.
    void window_closed(const std::string& label);

    // Any thread; the records are changed on the UI thread only.
    NativeWindow* window_record(std::string_view label);
    std::vector<std::pair<std::string, NativeWindow*>> window_records();
    bool accepting_requests() const { return accepting_requests_; }

private:
    void start();
    // Makes the configured windows, tells those waiting for them, then runs
    // the set-up hook. False when the hook failed (said on standard error).
    bool start_application(const AppHandle& app);
    Result<> on_window(const std::string& label, std::function<void(NativeWindow&)> request);
    void emit(const RunEvent& event);

    std::thread::id ui_thread_;
    std::optional<AppHandle> app_;
    RunEventHandler on_run_event_;
    std::atomic<bool> accepting_requests_ = false;
    UiQueue queued_;
    bool exiting_ = false;
    LoopEnd end_;
    std::mutex windows_mutex_;  // the map is changed on the UI thread only, read from any
    std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> windows_;
};

// The backend of this build.
std::shared_ptr<Runtime> make_runtime();

}  // namespace orvanta::shell
