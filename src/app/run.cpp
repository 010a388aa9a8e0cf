/*
 * Assembles the application, runs it and stops its server on the way out. run builds the context
 * on a separate thread, then hands context and runtime to the builder; the hooks registered before
 * that do the rest. on_setup brings up the tray and the server, and on_run_event stops the server
 * when an exit is requested. The server's process handle lives in the managed SidecarState,
 * reached under its lock.
 */
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/app.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/system.hpp"
#include "server/sidecar.hpp"
#include "shell/diagnostics.hpp"

namespace orvanta::app {

using shell::diagnostics;

void fatal_stop(std::string_view message) {
    // A string_view need not end in a null, so the length is passed as the precision.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    // Flushes every output stream, since _Exit need not do so.
    std::fflush(nullptr);
    // At once: no exit handlers, no static destructors, which other threads
    // may still be using.
    std::_Exit(fatal_exit_code);
}

config::AppContext build_context_on_startup_thread(const std::function<config::AppContext()>& build,
                                                   std::size_t stack_bytes) {
    // Optional, so that nothing is constructed until the builder's result arrives on the other
    // thread.
    std::optional<config::AppContext> context;
    const auto outcome =
        platform::run_on_dedicated_thread("app-context", stack_bytes, [&] { context.emplace(build()); });
    switch (outcome) {
    case platform::DedicatedThreadOutcome::CouldNotCreate: fatal_stop("unable to create thread with 8MiB stack");
    case platform::DedicatedThreadOutcome::Failed:
        fatal_stop("the generated application context failed during its creation");
    case platform::DedicatedThreadOutcome::Finished: break;
    }
    // Reached only after Finished, because fatal_stop does not return; the optional therefore
    // holds a value here.
    return std::move(*context);
}

// Reports success whatever became of the tray, so a desktop without one still gets its server.
shell::Result<> on_setup(const shell::AppHandle& app) {
    build_tray(app);
    server::launch_server(app);
    return {};
}

void on_second_instance(const shell::AppHandle& app, const shell::SecondLaunch&) {
    auto window = app.get_window("main");
    if (!window) return;
    // Each request is made even if the one before it failed.
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

// The application defines no commands of its own.
bool decline_command(shell::CommandRequest&&) { return false; }

void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::ExitRequested) stop_server(app);
}

void stop_server(const shell::AppHandle& app) {
    auto state = app.state<server::SidecarState>();
    if (!state) return;
    std::unique_ptr<shell::ChildProcess> child;
    {
        std::lock_guard lock(state->child_lock);
        // Moving the handle out leaves null behind, so a second call finds no child and returns.
        // The lock is released before the kill and the logging.
        child = std::move(state->child);
    }
    if (!child) return;
    const auto pid = child->pid();
    child->kill();
    diagnostics().info("[sidecar] shutdown signal sent to pid {}", pid);
}

shell::Builder& assemble_main_job(shell::Builder& builder) {
    return builder.manage(std::make_shared<server::SidecarState>()).setup(on_setup).command_handler(decline_command);
}

void run(std::function<void(config::AppContext&)> adjust_context) {
    shell::install_diagnostics_from_environment();
    shell::Builder builder;
    builder.facility(shell::single_instance_facility(on_second_instance))
        .facility(shell::shell_facility())
        .facility(shell::dialog_facility())
        .facility(shell::updater_facility())
        .facility(shell::process_facility());
    assemble_main_job(builder);
    auto context = build_context_on_startup_thread();
    // The last chance to change the context, which is moved into the application next.
    if (adjust_context) adjust_context(context);
    auto application = builder.build(std::move(context), shell::make_runtime());
    if (!application) fatal_stop("error while building the application: " + application.error().message);
    application->run(on_run_event);
}

}  // namespace orvanta::app
