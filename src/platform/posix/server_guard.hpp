// The guard: a process between the application and the server that owns the
// server's whole process tree (see server_guard.cpp for why it exists).
#pragma once

#include <cstdint>

namespace orvanta::shell {

// What the guard tells the application about the server, one record per
// write (small enough to arrive whole).
struct GuardReport {
    enum Kind : std::int32_t { Started = 1, Exited = 2, Killed = 3 };
    std::int32_t kind;
    std::int32_t value;  // Started: the server's pid; Exited: its exit code; Killed: the signal
};

// Why the server could not be started, on the close-on-exec status pipe,
// which stays silent when the server's exec succeeds.
struct StartFailure {
    enum Stage : std::int32_t { Exec = 1, Fork = 2, Supervise = 3 };
    std::int32_t stage;
    std::int32_t error;  // errno
};

// The descriptors the guard is forked with; all of them at 10 or above.
struct GuardDescriptors {
    int server_stdin;   // read end of the server's standard input
    int server_stdout;  // write end of its standard output
    int server_stderr;  // write end of its standard error
    int status;         // write end of the status pipe (StartFailure)
    int life;           // read end of the life pipe: its end of file means stop
    int report;         // write end of the report pipe (GuardReport)
};

// Runs in the process just forked from the application: async-signal-safe
// calls only. Starts the server (argv[0], with envp), reports it, and ends
// everything it started once the life pipe reaches end of file.
[[noreturn]] void become_server_guard(const GuardDescriptors& descriptors, char* const argv[], char* const envp[]);

}  // namespace orvanta::shell
