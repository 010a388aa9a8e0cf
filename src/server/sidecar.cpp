#include "server/sidecar.hpp"

#include <cstdlib>

#include "platform/system.hpp"
#include "readiness/gateway.hpp"
#include "server/output.hpp"
#include "server/search_path.hpp"
#include "server/termination.hpp"
#include "shell/diagnostics.hpp"

namespace orvanta::server {

using shell::diagnostics;

namespace {

void fail_launch(const shell::AppHandle& app, const std::string& title, const std::string& message) {
    app.show_error_message(title, message);
    app.request_exit(1);
}

// PATH as this system writes it.
SearchPathStyle search_path_style() {
    return platform::build_target().starts_with("windows") ? SearchPathStyle::Windows : SearchPathStyle::Posix;
}

// The diagnostic log's copy of a line, when it keeps info records. Out of
// line: inside the pump's loop the formatting would keep the path of every
// line from being compiled inline.
[[gnu::noinline]] void mirror_line(bool from_stdout, std::string_view text) {
    diagnostics().info("{}{}", from_stdout ? "[sidecar] " : "[sidecar:err] ", text);
}

}  // namespace

void launch_server(const shell::AppHandle& app) {
    auto command = shell::sidecar_command("orvanta-server");
    if (!command) {
        const auto& error = command.error().message;
        diagnostics().error("Failed to locate sidecar binary: {}", error);
        fail_launch(app, "Sidecar missing", "Orvanta could not locate its bundled server binary: " + error);
        return;
    }
    command->env("PATH", compose_server_path(platform::environment_variable("PATH"), search_path_style()));

    auto spawned = shell::spawn(*command);
    if (!spawned) {
        const auto& error = spawned.error().message;
        diagnostics().error("Failed to spawn sidecar: {}", error);
        fail_launch(app, "Failed to start Orvanta", "Could not launch the embedded server: " + error);
        return;
    }

    if (auto state = app.state<SidecarState>()) {
        std::lock_guard lock(state->child_lock);
        state->child = std::move(spawned->child);
    }

    const LogLocation preferred = sidecar_log_location();
    auto log = open_sidecar_log(preferred, sidecar_log_fallbacks());
    if (!log->has_file()) {
        diagnostics().warn("[sidecar] no log file could be opened, at {} or a place of our own", preferred.path());
    } else if (log->path() != preferred.path()) {
        diagnostics().warn("[sidecar] log written to {}: {} cannot be used", *log->path(), preferred.path());
    }
    std::shared_ptr<shell::ProcessEvents> events = std::move(spawned->events);
    shell::run_task(app.tasks(), "pump_server_events", [app, events, log] { pump_server_events(app, events, log); });
    readiness::start_wait_for_gateway(app, std::move(spawned->owns_loopback_listener));
}

void pump_server_events(shell::AppHandle app, std::shared_ptr<shell::ProcessEvents> events,
                        std::shared_ptr<SidecarLogFile> log) {
    // Decoded text of a line that was not valid UTF-8; reused, as most lines
    // need no decoding at all. This loop runs for every line the server
    // prints, so it allocates nothing per line, and takes what came in by the
    // batch: a read's lines are written under one lock of the log.
    std::string scratch;
    const bool mirrored = diagnostics().should_log(spdlog::level::info);
    // A line too long to hold comes in pieces, each written through as part
    // of one record; the reader keeps the other stream's lines back meanwhile.
    bool record_open = false;
    for (std::span<const ServerEvent> batch; !(batch = events->next_events()).empty();) {
        SidecarLogFile::Run writing(*log);
        // A whole line: one write per record, straight to the file. Nothing
        // waits in memory, so nothing is lost with the application. Inline
        // in both places it is used (GCC would call it, some 30 instructions
        // a line more, counted).
        const auto write_line = [&](bool from_stdout, std::string_view bytes) __attribute__((always_inline)) {
            const std::string_view text = log_text(bytes, scratch);
            if (mirrored) mirror_line(from_stdout, text);
            writing.append(from_stdout ? std::string_view("out") : std::string_view("err"), text);
        };
        for (const ServerEvent& event : batch) {
            switch (event.kind) {
            case ServerEvent::Kind::StdoutLines:
            case ServerEvent::Kind::StderrLines: {
                // Most lines come this way when the server prints fast.
                const bool from_stdout = event.kind == ServerEvent::Kind::StdoutLines;
                LineSplitter::for_each_line_of_run(event.bytes,
                                                   [&](std::string_view line, bool) { write_line(from_stdout, line); });
                break;
            }
            case ServerEvent::Kind::StdoutLine:
            case ServerEvent::Kind::StderrLine: {
                const bool from_stdout = event.kind == ServerEvent::Kind::StdoutLine;
                const char* tag = from_stdout ? "out" : "err";
                if (event.continues || record_open) {
                    const std::string_view decoded = decode_utf8_lossy(event.bytes, scratch);
                    // The mirror gets each piece as a diagnostic record of its own.
                    if (mirrored) {
                        diagnostics().info("{}{}", from_stdout ? "[sidecar] " : "[sidecar:err] ",
                                           event.continues ? decoded : trim_trailing_white_space(decoded));
                    }
                    writing.append_part(tag, decoded, !event.continues);
                    record_open = event.continues;
                    break;
                }
                write_line(from_stdout, event.bytes);
                break;
            }
            case ServerEvent::Kind::StreamError: diagnostics().error("[sidecar] error event: {}", event.error); break;
            case ServerEvent::Kind::Terminated: {
                if (record_open) writing.append_part("out", "", true);
                record_open = false;
                const int code = event.exit_code.value_or(-1);
                diagnostics().warn("[sidecar] terminated with code {}", code);
                // Our own stop at exit ends the server too; that is no failure.
                if (!events->stop_requested()) report_termination(app, code, log->path());
                return;
            }
            }
        }
    }
    if (record_open) log->append_part("out", "", true);
}

void report_termination(const shell::AppHandle& app, int code, const std::optional<std::string>& log_path) {
    auto outcome = termination_outcome(code, log_path);
    const int exit_code = outcome.app_exit_code;
    shell::run_task(
        app.tasks(), "report_termination",
        [app, outcome = std::move(outcome)] {
            if (outcome.title) app.show_error_message(*outcome.title, *outcome.message);
            app.request_exit(outcome.app_exit_code);
        },
        // The server has ended either way: the application must not outlive it.
        [app, exit_code](const std::string&) { app.request_exit(exit_code); });
}

}  // namespace orvanta::server
