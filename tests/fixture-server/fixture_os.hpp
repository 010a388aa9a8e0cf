// What the fixture server asks of the operating system, one file per platform
// (fixture_posix.cpp, fixture_windows.cpp). Behaviours that have no meaning on
// a platform end the fixture with code 1 and a message saying so, as a
// malformed value does.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::fixture {

// Writes "fixture-server: <message>" to standard error and exits 1.
[[noreturn]] void fail(const std::string& message);

// The largest exit code the system passes on: 255 on Linux, any 32-bit
// status (0xC0000005 included) on Windows.
extern const long long highest_exit_code;

// Called first: a copy of the fixture started as its own helper process does
// that helper's work here and never returns.
void take_role();

// Variables and the current folder, in UTF-8 whatever the system keeps.
std::optional<std::string> environment_variable(const char* name);
std::map<std::string, std::string> environment();
std::string current_folder();
// The whole file, or fails.
std::string read_file(const std::string& path);

// The descriptors open at start (Linux); none where there are no numbered
// descriptors to list.
std::optional<std::vector<int>> open_descriptors();

// FIXTURE_GRANDCHILD: a helper that keeps our standard output and error and
// sleeps 600 s; it writes its process id to pid_file first.
void start_grandchild(const std::optional<std::string>& pid_file);
// FIXTURE_BREAKAWAY (Windows only): a helper started out of our job
// (CREATE_BREAKAWAY_FROM_JOB) with none of our handles, as a server opens a
// program for the user; it writes its process id to pid_file and sleeps 600 s.
void start_breakaway(const std::string& pid_file);
// FIXTURE_RUN (Linux only): runs `command` with /bin/sh and waits for it.
void run_command(const std::string& command);
// FIXTURE_DESCENDANTS (Linux only): helpers that leave our session.
void start_descendants(const std::string& pid_file, long long life_ms);
// FIXTURE_SIGNAL (Linux only).
void raise_signal(int number);
// FIXTURE_NOT_DUMPABLE (Linux only): prctl(PR_SET_DUMPABLE, 0), as a
// hardened server does; our /proc/<pid>/fd is then closed to our own user.
void stop_being_dumpable();
// FIXTURE_LISTEN_IN_CHILD (Linux only): returns in the child, which serves.
void serve_from_child();
// FIXTURE_CLOSE_STDOUT: our standard output ends while we run on.
void close_stdout();

}  // namespace orvanta::fixture
