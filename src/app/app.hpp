// The application's assembly and the hooks it hands to the shell.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "config/app_settings.hpp"
#include "shell/shell.hpp"

namespace orvanta::app {

inline constexpr std::size_t startup_stack_bytes = 8 * 1024 * 1024;
inline constexpr int fatal_exit_code = 101;

// Assembles the application and runs it; the process ends inside. A test
// build may adjust the compiled-in context (say, its start page) first.
[[noreturn]] void run(std::function<void(config::AppContext&)> adjust_context = nullptr);

// Writes the message to standard error and ends the process with code 101.
[[noreturn]] void fatal_stop(std::string_view message);

// Builds the compiled-in context on a thread of its own with a large stack;
// a failure to start that thread or to build the context is fatal.
config::AppContext build_context_on_startup_thread(
    const std::function<config::AppContext()>& build = config::build_app_settings,
    std::size_t stack_bytes = startup_stack_bytes);

// The main job, the same on every desktop: the server's state under the
// application's management, the set-up hook (the tray, then the server) and
// no commands of the application's own. The facilities are the caller's.
shell::Builder& assemble_main_job(shell::Builder& builder);

shell::Result<> on_setup(const shell::AppHandle& app);
void on_second_instance(const shell::AppHandle& app, const shell::SecondLaunch& launch);
bool decline_command(shell::CommandRequest&& request);
void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event);

// The tray icon with "Show Orvanta" and "Quit"; a failure is only recorded.
void build_tray(const shell::AppHandle& app);
void on_tray_menu_event(const shell::AppHandle& app, const std::string& item_id);
void on_icon_pointer_event(const shell::AppHandle& app, const shell::PointerEvent& event);

// Force-stops the server, if one is running, without waiting for it.
void stop_server(const shell::AppHandle& app);

}  // namespace orvanta::app
