// Child processes, as every platform provides them: start the bundled server
// with piped standard streams, read what it prints as events, and stop it and
// everything it started. Implemented once per platform (src/platform/posix on
// Linux).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace orvanta::shell {

// A process started by the child-process facility: its id, a forced stop, and
// our end of its standard input, which stays open while the handle lives.
// Releasing the handle stops the process as kill() does.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    virtual std::uint32_t pid() const = 0;
    // Has the process and everything it started, however detached, ended by
    // force, and returns at once: nothing waits for them, and no process
    // other than those is ever signalled. The end this causes is marked as
    // requested on the process's event stream.
    virtual void kill() = 0;
};

// One item of what a child process does, in order. Its texts are views into
// the reader's own buffers, valid until ProcessEvents is next asked for more:
// a line goes from the pipe to its consumer without being copied on the way.
struct ProcessEvent {
    // StdoutLines and StderrLines: `bytes` holds one or more whole lines in a
    // row, each ending in "\n" (a "\r" before or inside one is part of it),
    // which are exactly the lines it would otherwise take that many
    // StdoutLine or StderrLine events to tell: cut after each "\n"
    // (server::LineSplitter::for_each_line_of_run does).
    // A server printing fast gives most of its lines this way.
    enum class Kind { StdoutLine, StderrLine, StreamError, Terminated, StdoutLines, StderrLines };
    Kind kind;
    std::string_view bytes;        // a line with its terminator (lines only), not necessarily UTF-8
    std::string_view error;        // StreamError only
    std::optional<int> exit_code;  // Terminated only; none when a signal ended the process
    // Lines only: `bytes` is a piece of a line too long to hold, and the next
    // line event (of the same stream: the other's wait meanwhile) carries
    // more of it. No piece splits a UTF-8 sequence.
    bool continues = false;

    // The event of one line a StdoutLines or StderrLines event tells.
    static constexpr Kind line_kind(Kind run_kind) {
        return run_kind == Kind::StderrLines ? Kind::StderrLine : Kind::StdoutLine;
    }
};

// The events of one child process; one consumer, which may block in next()
// or next_events() (either, or both in turn).
class ProcessEvents {
public:
    virtual ~ProcessEvents() = default;
    // Every event that has come in and not been handed out, in order: at
    // least one, waiting for it if need be; none once the stream has ended
    // (after Terminated). The events and their texts stay valid until the next
    // call of either function. A consumer of every line the server prints
    // takes them this way: a flood of lines costs neither a copy nor a call
    // per line.
    virtual std::span<const ProcessEvent> next_events() = 0;
    // The next event; nothing once the stream has ended (after Terminated).
    // The event's texts stay valid until the next call.
    // Lines told together come one by one here.
    std::optional<ProcessEvent> next() {
        if (unhanded_.empty()) {
            unhanded_ = next_events();
            run_taken_ = 0;
        }
        if (unhanded_.empty()) return std::nullopt;
        const ProcessEvent& front = unhanded_.front();
        if (front.kind == ProcessEvent::Kind::StdoutLines || front.kind == ProcessEvent::Kind::StderrLines) {
            const std::string_view rest = front.bytes.substr(run_taken_);
            const std::string_view line = rest.substr(0, rest.find('\n') + 1);
            run_taken_ += line.size();
            const ProcessEvent event{ProcessEvent::line_kind(front.kind), line, {}, std::nullopt};
            if (run_taken_ == front.bytes.size()) {
                run_taken_ = 0;
                unhanded_ = unhanded_.subspan(1);
            }
            return event;
        }
        const ProcessEvent event = front;
        unhanded_ = unhanded_.subspan(1);
        return event;
    }
    // Whether ChildProcess::kill() was called, i.e. the end was our own doing.
    virtual bool stop_requested() const = 0;

private:
    std::span<const ProcessEvent> unhanded_;  // taken by next_events() for next()
    std::size_t run_taken_ = 0;               // of the first of them, when it holds several lines
};

// What to start: a program with no arguments, in our working directory and
// environment, plus the variables set here (for the child only).
struct Command {
    std::string program;
    std::vector<std::pair<std::string, std::string>> environment;

    Command& env(std::string name, std::string value) {
        environment.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

struct SpawnedProcess {
    std::unique_ptr<ProcessEvents> events;
    std::unique_ptr<ChildProcess> child;
    // Whether every socket listening on 127.0.0.1:port belongs to the started
    // process or to something it started. Blocking (it asks the kernel and
    // reads /proc): call it off the UI thread. Usable after the handles above
    // are gone.
    std::function<bool(std::uint16_t port)> owns_loopback_listener;
};

// True when a TCP socket listens where a connection to 127.0.0.1:port lands
// (127.0.0.1, 0.0.0.0, ::ffff:127.0.0.1, or :: without IPV6_V6ONLY), and
// every such socket was opened by our own user and is held open by root_pid
// or by a process whose chain of parents reaches root_pid. Anyone else
// listening there, another user above all, could answer in our server's
// name. Where some of those processes hide their descriptors (not dumpable),
// a socket of our own user that no visible process outside the tree holds
// counts as theirs; another user's socket never counts.
bool listener_in_process_tree(int root_pid, std::uint16_t port);

// The bundled executable `name` in the directory of our own executable. Fails
// only when that directory cannot be determined; the file may be missing.
Result<Command> sidecar_command(std::string_view name);

// Starts the command with its standard streams connected to pipes. The
// process and everything it starts, however it detaches, end with this
// process however it ends (or when the handle is released or killed); its
// output pipes are all it shares with us. Fails with the operating system's
// text when the program cannot be executed.
Result<SpawnedProcess> spawn(const Command& command);

}  // namespace orvanta::shell
