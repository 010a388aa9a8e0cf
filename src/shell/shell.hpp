// The application framework: everything the application needs from the
// desktop and the operating system, behind one small interface. The core
// holds AppHandle and Window; each platform has one backend under
// src/platform that implements Runtime and the functions declared here (the
// operating system's own services are in platform/system.hpp).
//
// Threads: AppHandle and Window may be used from any thread unless a function
// says "UI thread only" (debug builds check that). Work that must happen on the
// UI thread is queued there with AppHandle::dispatch, the one way across;
// window requests made from the UI thread run at once.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <cstdint>

#include <boost/asio/thread_pool.hpp>
#include <boost/system/result.hpp>

#include "config/app_settings.hpp"

namespace orvanta::shell {

// The display text of a failure of the desktop or the operating system.
struct Error {
    std::string message;
};

// Lets boost::system::result<T, Error>::value() throw a meaningful exception.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& location);

template <class T = void>
using Result = boost::system::result<T, Error>;

enum class RunEventKind {
    Ready,          // the event loop runs and the configured windows exist
    ExitRequested,  // somebody asked the application to end; it will
    Exit,           // the loop has ended; the process ends next
};

struct RunEvent {
    RunEventKind kind;
    std::optional<int> exit_code;  // only for ExitRequested; none when the last window closed
};

class Runtime;
struct TrayIconSpec;
class AppHandle;

// A window found by its label at the moment it is needed. Holding one keeps no
// window alive: a request on a window that has gone does nothing.
class Window {
public:
    Window(std::shared_ptr<Runtime> runtime, std::string label);

    const std::string& label() const { return label_; }

    // Makes a hidden window visible; a visible one, minimised or not, is left alone.
    Result<> show() const;
    // Restores a minimised window.
    Result<> unminimize() const;
    // Brings a visible, non-minimised window that is not already in front to
    // the foreground with the input focus; otherwise does nothing.
    Result<> set_focus() const;
    // Loads another address in the window's web view.
    Result<> navigate(const std::string& url) const;

private:
    std::shared_ptr<Runtime> runtime_;
    std::string label_;
};

// The application's handle to itself; cheap to copy, usable from any thread.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<Runtime> runtime);

    std::optional<Window> get_window(std::string_view label) const;

    // Ends the application: the run-event handler sees ExitRequested first,
    // then the loop ends and the process exits with this code.
    void request_exit(int exit_code) const;
    // Ends the application as request_exit(0) does (the server is stopped as
    // on every exit), then starts `program`, by default the running one, in
    // its place.
    void request_restart(std::optional<std::string> program) const;

    // Runs fn on the UI thread: at once when called there, queued otherwise.
    void dispatch(std::function<void()> fn) const;
    // Whether the calling thread is the UI thread.
    bool is_ui_thread() const;

    // The asynchronous task runner (a thread pool) for detached tasks.
    boost::asio::thread_pool& tasks() const;

    // Shows a modal error message with a single OK button, owned by no window,
    // and blocks the calling thread (UI thread or worker) until it is dismissed.
    void show_error_message(const std::string& title, const std::string& message) const;

    // State placed under the application's management by the builder.
    template <class T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(find_state(typeid(T)));
    }

    const config::AppContext& context() const;

    // Puts an icon in the notification area for the rest of the process's
    // life. UI thread only.
    Result<> create_tray_icon(TrayIconSpec spec) const;

private:
    std::shared_ptr<void> find_state(std::type_index type) const;
    std::shared_ptr<Runtime> runtime_;
};

// A facility of the shell, initialised by the builder in registration order.
// Initialising may end the process (a second instance does).
struct Facility {
    std::string name;
    std::function<Result<>(Runtime&, const AppHandle&)> initialize;
};

// Runs work as a detached task on the task runner. Nothing may leave a task:
// an exception that reached the runner would end the whole process from a
// worker thread. One that leaves `work` is caught here, recorded as an error
// record naming the task, and its text handed to on_failure, where the task
// owes somebody an answer. Callable from any thread.
void run_task(boost::asio::thread_pool& tasks, std::string name, std::function<void()> work,
              std::function<void(const std::string& error)> on_failure = {});

// Records the exception that left a task, if one did: the completion of a
// task that is a coroutine, to which the runner hands what escaped it.
void record_task_failure(std::string_view task, std::exception_ptr error);

struct SecondLaunch {
    std::vector<std::string> arguments;
    std::string working_directory;
};

// Facilities of this backend.
//
// One running instance per user. The first launch becomes the instance; a
// later one hands its working directory and arguments to it, waits until the
// instance has taken them and ends with exit code 0 inside Builder::build,
// before it opens the desktop. The instance calls on_second_instance on the UI
// thread, once its configured windows exist. A claim ends with the process
// that holds it, however it ends, so a crashed instance never blocks the next
// launch; and only a launch by the same user reaches the instance. Fails when
// the claim can't be made or its holder does not answer.
Facility single_instance_facility(std::function<void(const AppHandle&, const SecondLaunch&)> on_second_instance);
Facility shell_facility();
Facility dialog_facility();
Facility updater_facility();
Facility process_facility();

// The notification-area icon and its menu.
struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator;
};

enum class PointerButton { Left, Right, Middle };
enum class ButtonState { Pressed, Released };

struct PointerEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind;
    PointerButton button = PointerButton::Left;  // Click and DoubleClick only
    ButtonState state = ButtonState::Released;   // Click only
};

struct TrayIconSpec {
    std::string id;
    const config::WindowIcon* image = nullptr;  // none: an empty image
    std::vector<MenuItem> menu;
    std::function<void(const AppHandle&, const std::string& item_id)> on_menu_event;
    std::function<void(const AppHandle&, const PointerEvent&)> on_pointer_event;
};

// A request that web content sends to the native side.
struct CommandRequest {
    std::string name;
    std::string payload;  // JSON
};

using SetupHook = std::function<Result<>(const AppHandle&)>;
using CommandHandler = std::function<bool(CommandRequest&&)>;  // true when handled
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

class Application {
public:
    explicit Application(std::shared_ptr<Runtime> runtime);
    const AppHandle& handle() const { return handle_; }
    // Runs the event loop; the process ends inside it.
    [[noreturn]] void run(RunEventHandler on_run_event);

private:
    std::shared_ptr<Runtime> runtime_;
    AppHandle handle_;
};

class Builder {
public:
    Builder& facility(Facility facility);
    template <class T>
    Builder& manage(std::shared_ptr<T> state) {
        managed_[typeid(T)] = std::move(state);
        return *this;
    }
    Builder& setup(SetupHook hook);
    Builder& command_handler(CommandHandler handler);

    // Initialises the facilities in registration order and brings up the
    // desktop connection through the backend's runtime (make_runtime()). A
    // second instance of the application ends here.
    Result<Application> build(config::AppContext context, std::shared_ptr<Runtime> runtime);

private:
    std::vector<Facility> facilities_;
    std::map<std::type_index, std::shared_ptr<void>> managed_;
    SetupHook setup_;
    CommandHandler command_handler_;
};

}  // namespace orvanta::shell
