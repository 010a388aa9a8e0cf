// The platform-neutral half of the shell: handles and the builder forward to
// the backend's Runtime.
#include "platform/runtime.hpp"

#include <cassert>
#include <cstdlib>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/throw_exception.hpp>

#include "server/output.hpp"
#include "shell/diagnostics.hpp"

namespace orvanta::shell {

// Builder::build moves the collected context, managed state and hooks into one Runtime,
// initialises the facilities and opens the desktop; the Application it returns then enters the
// backend's loop through run. Window, AppHandle and Application share ownership of that Runtime,
// so copies of a handle act on the same state. Detached work goes through run_task, which turns an
// escaping exception into a diagnostics record and, where the caller gave one, a callback.
void throw_exception_from_error(const Error& error, const boost::source_location& location) {
    boost::throw_exception(std::runtime_error(error.message), location);
}

namespace {

// Rethrowing is how the text is reached, since an exception_ptr can't be inspected directly. The
// pointer must not be null: record_task_failure tests for that first, and run_task passes one it
// has just caught.
std::string exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

}  // namespace

void record_task_failure(std::string_view task, std::exception_ptr error) {
    // A null pointer means the task ended without an exception, so a completion handler can pass
    // on whatever it receives.
    if (!error) return;
    diagnostics().error("Task {} failed: {}", task, exception_text(error));
}

void run_task(boost::asio::thread_pool& tasks, std::string name, std::function<void()> work,
              std::function<void(const std::string& error)> on_failure) {
    // The closure owns the name and both functions, because the task may run after the caller has
    // returned.
    boost::asio::post(tasks, [name = std::move(name), work = std::move(work), on_failure = std::move(on_failure)] {
        std::exception_ptr error;
        try {
            work();
            return;
        } catch (...) {
            error = std::current_exception();
        }
        record_task_failure(name, error);
        if (!on_failure) return;
        // Telling somebody must not become the next escape.
        try {
            on_failure(exception_text(error));
        } catch (...) {
            // The suffix tells the two records apart: a task "sync" whose callback throws leaves
            // "Task sync failed: ..." and then "Task sync (reporting its failure) failed: ...".
            record_task_failure(name + " (reporting its failure)", std::current_exception());
        }
    });
}

Window::Window(std::shared_ptr<Runtime> runtime, std::string label)
    : runtime_(std::move(runtime)), label_(std::move(label)) {}

Result<> Window::show() const { return runtime_->window_request(label_, WindowRequest::Show); }
Result<> Window::unminimize() const { return runtime_->window_request(label_, WindowRequest::Unminimize); }
Result<> Window::set_focus() const { return runtime_->window_request(label_, WindowRequest::Focus); }
Result<> Window::navigate(const std::string& url) const { return runtime_->navigate(label_, url); }

AppHandle::AppHandle(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

// The check holds only for this moment. The Window stores the label, not the window itself, so
// each later request names it to the runtime again.
std::optional<Window> AppHandle::get_window(std::string_view label) const {
    if (!runtime_->has_window(label)) return std::nullopt;
    return Window(runtime_, std::string(label));
}

void AppHandle::request_exit(int exit_code) const { runtime_->request_exit(exit_code); }
void AppHandle::request_restart(std::optional<std::string> program) const {
    runtime_->request_restart(std::move(program));
}
void AppHandle::dispatch(std::function<void()> fn) const { runtime_->dispatch(std::move(fn)); }

bool AppHandle::is_ui_thread() const { return runtime_->is_ui_thread(); }
boost::asio::thread_pool& AppHandle::tasks() const { return runtime_->tasks; }

void AppHandle::show_error_message(const std::string& title, const std::string& message) const {
    // Texts may carry paths and system messages, whose bytes need not be
    // UTF-8; every toolkit and screen reader needs it, so anything else shows
    // as U+FFFD.
    runtime_->show_error_message(server::decode_utf8_lossy(title), server::decode_utf8_lossy(message));
}

const config::AppContext& AppHandle::context() const { return runtime_->context; }

Result<> AppHandle::create_tray_icon(TrayIconSpec spec) const {
    assert(is_ui_thread() && "create_tray_icon is for the UI thread only");
    return runtime_->create_tray_icon(*this, std::move(spec));
}

// The key is the exact type given to Builder::manage, which is what makes the static cast in
// state() valid. A type that was never managed yields a null pointer, so callers must test for it.
std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
    auto found = runtime_->managed.find(type);
    return found == runtime_->managed.end() ? nullptr : found->second;
}

// runtime_ is declared before handle_ and so is initialised first: it copies the pointer before
// handle_ takes it by move.
Application::Application(std::shared_ptr<Runtime> runtime) : runtime_(runtime), handle_(std::move(runtime)) {}

void Application::run(RunEventHandler on_run_event) {
    runtime_->run_loop(handle_, std::move(on_run_event));
    std::abort();  // run_loop never returns; the compiler cannot see that through the virtual call
}

Builder& Builder::facility(Facility facility) {
    facilities_.push_back(std::move(facility));
    return *this;
}

// A second call replaces the hook, whereas facility() appends.
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::command_handler(CommandHandler handler) {
    command_handler_ = std::move(handler);
    return *this;
}

// The runtime is filled before any facility runs, because each one receives it together with a
// handle. Managed state and hooks are moved out of the builder, so it serves for one build.
Result<Application> Builder::build(config::AppContext context, std::shared_ptr<Runtime> runtime) {
    runtime->context = std::move(context);
    runtime->managed = std::move(managed_);
    runtime->setup = std::move(setup_);
    runtime->command_handler = std::move(command_handler_);
    AppHandle app(runtime);
    // The single-instance facility comes first, so a second instance ends here
    // before it touches the display.
    for (const auto& facility : facilities_) {
        if (!facility.initialize) continue;
        // The first failure ends the build: later facilities are not initialised and the desktop
        // is not opened.
        if (auto initialized = facility.initialize(*runtime, app); !initialized)
            return Error{"facility " + facility.name + " failed to initialise: " + initialized.error().message};
    }
    if (auto opened = runtime->open_desktop(); !opened) return opened.error();
    return Application(std::move(runtime));
}

}  // namespace orvanta::shell
