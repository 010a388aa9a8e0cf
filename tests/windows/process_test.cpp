// Child processes on Windows, for real under Wine: the fixture server started
// from a folder whose name has a space and a non-ASCII letter, its events with
// their exact bytes, its exit codes, its end with everything it started, what
// it inherits, and who listens on its port.
#include <gtest/gtest.h>

#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/win32/listener_owner.hpp"
#include "server/output.hpp"

namespace {

namespace fs = std::filesystem;
using orvanta::shell::Command;
using orvanta::shell::ProcessEvent;
using Kind = ProcessEvent::Kind;

// Starts a fixture server as a real child process, tells it through environment variables what to
// do, and checks the events, exit codes, process lifetimes, inherited state and port ownership
// that follow. The server's copy lies in one folder shared by the tests, so tests that wait for a
// file there first remove an older one. Running spawns the server and collects its events on a
// reader thread; tests wait for them with all_events() or wait_for_line(). Paths cross into the
// process code as UTF-8, which is what utf8() and from_utf8() convert.
std::string utf8(const fs::path& path) {
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

// Goes through char8_t because a path made from plain char on Windows is read in the system's code
// page, which would garble a non-ASCII letter.
fs::path from_utf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

// A folder of the test's own, named with a space and a non-ASCII letter, with
// the fixture server in it under the server's name.
class ServerFolder {
public:
    ServerFolder() {
        const fs::path tests = *orvanta::platform::own_executable();
        // The name is split after the escaped letter because a hex escape takes in every hex digit
        // that follows, and the "f" of "fung" is one.
        folder_ = fs::temp_directory_path() / from_utf8(
                                                  "Orvanta pr\xc3\xbc"
                                                  "fung " +
                                                  std::to_string(::GetCurrentProcessId()));
        fs::create_directories(folder_);
        // The fixture is found from our own program: up out of its folder, then into test-bin
        // beside it. Overwriting matters when an earlier process with the same id left its folder
        // behind.
        fs::copy_file(tests.parent_path().parent_path() / "test-bin" / "orvanta-server.exe", server(),
                      fs::copy_options::overwrite_existing);
    }
    ~ServerFolder() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    fs::path server() const { return folder_ / "orvanta-server.exe"; }
    fs::path file(const char* name) const { return folder_ / name; }

private:
    fs::path folder_;
};

// Made on first use and removed when the process ends, so the files a test leaves here are still
// there for the next one.
const ServerFolder& folder() {
    static const ServerFolder instance;
    return instance;
}

struct Recorded {
    Kind kind;
    // The line's bytes or, for a StreamError, the error's text.
    std::string bytes;
    bool continues;
    std::optional<int> exit_code;
};

// The server, its events read on a thread of their own as the application's
// pump reads them.
class Running {
public:
    explicit Running(Command command) {
        command.program = utf8(folder().server());
        auto spawned = orvanta::shell::spawn(command);
        // Thrown before the reader thread exists. The destructor, which joins it, does not run for
        // an object whose constructor threw.
        if (!spawned) throw std::runtime_error(spawned.error().message);
        spawned_ = std::move(*spawned);
        // Started in the constructor's body, when all members are ready: the thread uses the
        // mutex, the condition and the list, which are declared after it.
        reader_ = std::thread([this] {
            while (auto event = spawned_.events->next()) {
                // Taken only once an event is there, so tests can look at the list while the
                // reader waits for the next one.
                std::lock_guard lock(mutex_);
                events_.push_back({event->kind,
                                   std::string(event->kind == Kind::StreamError ? event->error : event->bytes),
                                   event->continues, event->exit_code});
                changed_.notify_all();
            }
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~Running() {
        // The server has to be ended first, or the join could wait for one that goes on running.
        // The child may already be null, since a test can release it.
        if (spawned_.child) spawned_.child->kill();
        reader_.join();
    }

    // The events once the stream has ended (a minute at most).
    std::vector<Recorded> all_events() {
        std::unique_lock lock(mutex_);
        // After a minute the server is killed and the wait goes on until the reader is done, so
        // the returned list is always complete and ends where the stream did.
        if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_; })) spawned_.child->kill();
        changed_.wait(lock, [&] { return ended_; });
        return events_;
    }

    // Waits (a minute at most) until a line holding `text` has come.
    bool wait_for_line(std::string_view text) {
        std::unique_lock lock(mutex_);
        // The wait also stops when the stream ends, so a server that dies early does not cost the
        // full minute. True means the line came and the stream was still open.
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& event : events_)
                if (event.bytes.find(text) != std::string::npos) return true;
            return ended_;
        }) && !ended_;
    }

    orvanta::shell::SpawnedProcess& spawned() { return spawned_; }

private:
    orvanta::shell::SpawnedProcess spawned_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Recorded> events_;
    bool ended_ = false;
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Waits (a minute at most) for a file the fixture writes, and reads it.
std::string wait_for_file(const fs::path& path) {
    // 600 rounds of 100 ms are the minute. If the file never comes, the result is an empty string.
    for (int tenth = 0; tenth < 600 && !fs::exists(path); ++tenth)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return read_text(path);
}

bool ends_within_a_minute(DWORD pid) {
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    // A process that has ended and to which no handle is left cannot be opened any more, so
    // failing to open it counts as ended.
    if (!process) return true;  // gone already
    const bool ended = ::WaitForSingleObject(process, 60'000) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

struct OutputCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string> out, err;
    int exit_code;
};

// Each case runs a server to its own end and compares its two streams separately, since the order
// of events between them is not fixed. In the first case the bytes 61 0d 0a, 62 0a and 0d 0a make
// three lines, each keeping the ending it was written with.
TEST(WindowsProcess, LinesAndExitCodesArriveAsTheServerWroteThem) {
    const std::vector<OutputCase> cases = {
        {"carriage return and line feed end one line",
         {{"FIXTURE_STDOUT_HEX", "610d0a620a0d0a"}, {"FIXTURE_STDERR_HEX", "650d0a"}},
         {"a\r\n", "b\n", "\r\n"},
         {"e\r\n"},
         0},
        {"bytes that are not UTF-8 pass as they are, and a last line needs no end",
         {{"FIXTURE_STDOUT_HEX", "fffe410a7461696c"}},
         {"\xff\xfe"
          "A\n",
          "tail"},
         {},
         0},
        {"an exit code", {{"FIXTURE_STDOUT_HEX", "780a"}}, {"x\n"}, {}, 3},
        {"an access violation's status is negative", {}, {}, {}, -1073741819},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Command command;
        // The code is passed as an unsigned number and expected back as a signed one: -1073741819
        // goes out as 3221225477, which is 0xC0000005, and must arrive negative again.
        command.env("FIXTURE_QUIET", "1")
            .env("FIXTURE_EXIT_CODE", std::to_string(static_cast<std::uint32_t>(c.exit_code)));
        for (const auto& [name, value] : c.environment) command.env(name, value);
        Running server(command);
        std::vector<std::string> out, err;
        const auto events = server.all_events();
        ASSERT_FALSE(events.empty());
        // Leaves out the last event. Those before it must all be output, which also shows that
        // Terminated comes once and after every line.
        for (std::size_t i = 0; i + 1 < events.size(); ++i) {
            ASSERT_NE(events[i].kind, Kind::Terminated);
            ASSERT_NE(events[i].kind, Kind::StreamError) << events[i].bytes;
            (events[i].kind == Kind::StdoutLine ? out : err).push_back(events[i].bytes);
        }
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(events.back().kind, Kind::Terminated);
        EXPECT_EQ(events.back().exit_code, c.exit_code);
        // The server ended by itself, so nobody asked for a stop; the test that ends it by force
        // expects the opposite.
        EXPECT_FALSE(server.spawned().events->stop_requested());
    }
}

TEST(WindowsProcess, ALongLineComesInPiecesThatSplitNoCharacter) {
    // "x" then 400,000 bytes of "é": an odd start, so a cut at an even size
    // would fall inside a character.
    std::string text = "x";
    // One copy is 1 + 2 x 50,000 = 100,001 bytes. As that is odd, the characters start at odd
    // offsets in the first copy and at even ones in the second, so cuts at odd sizes are tried as
    // well.
    for (int i = 0; i < 50'000; ++i) text += "\xc3\xa9";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the server starts.
    std::ofstream(folder().file("long.txt"), std::ios::binary) << text;
    std::ofstream(folder().file("end.txt"), std::ios::binary) << "\r\n";
    Running server(
        Command{}
            .env("FIXTURE_QUIET", "1")
            .env("FIXTURE_STDOUT_FILES", utf8(folder().file("long.txt")) + "*4," + utf8(folder().file("end.txt")))
            .env("FIXTURE_EXIT_CODE", "0"));
    std::string line;
    std::size_t pieces = 0;
    for (const auto& event : server.all_events()) {
        if (event.kind != Kind::StdoutLine) continue;
        // Each piece has to be valid by itself, which fails as soon as a cut falls between the two
        // bytes of a character.
        EXPECT_TRUE(orvanta::server::is_valid_utf8(event.bytes));
        line += event.bytes;
        // Counts the pieces that say their line goes on. With none, the line would have come whole
        // and the test would have shown nothing about cutting.
        pieces += event.continues;
    }
    EXPECT_GE(pieces, 1u);
    // The pieces joined give the four copies and the line's end, so no byte was lost or doubled at
    // a cut.
    EXPECT_EQ(line, text + text + text + text + "\r\n");
}

TEST(WindowsProcess, EndingItEndsTheServerAndWhatItStarted) {
    for (const bool by_kill : {true, false}) {
        SCOPED_TRACE(by_kill ? "kill()" : "releasing the handle");
        const fs::path pid_file = folder().file("server.pid"), helper_pid_file = folder().file("helper.pid");
        // The folder is shared and the loop runs twice: an old file would be read at once and give
        // the id of a process that is long gone.
        fs::remove(pid_file);
        fs::remove(helper_pid_file);
        Running server(Command{}
                           .env("FIXTURE_PID_FILE", utf8(pid_file))
                           .env("FIXTURE_GRANDCHILD", "1")
                           .env("FIXTURE_GRANDCHILD_PID_FILE", utf8(helper_pid_file))
                           .env("FIXTURE_LISTEN_DELAY_MS", "600000"));
        const DWORD pid = std::stoul(wait_for_file(pid_file));
        const DWORD helper = std::stoul(wait_for_file(helper_pid_file));
        EXPECT_EQ(pid, server.spawned().child->pid());
        // The two ways to end it: an explicit kill, or just letting go of the child. The reader
        // thread holds on to the event stream in both, so the last events can still be collected
        // below.
        if (by_kill) server.spawned().child->kill();
        else server.spawned().child.reset();
        EXPECT_TRUE(ends_within_a_minute(pid));
        // The helper was started by the server and not by us, so its end shows that the whole
        // group goes and not just the process we spawned.
        EXPECT_TRUE(ends_within_a_minute(helper));
        const auto events = server.all_events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().kind, Kind::Terminated);
        EXPECT_EQ(events.back().exit_code, 1);  // the code Windows gives a forced end
        // Set by both ways, which tells a stop we asked for from a server that failed by itself.
        EXPECT_TRUE(server.spawned().events->stop_requested());
    }
}

TEST(WindowsProcess, OnlyAProgramStartedOutOfTheJobOutlivesTheServer) {
    // The server opens a program for the user with CREATE_BREAKAWAY_FROM_JOB;
    // its own helper, started without, still ends with it.
    const fs::path pid_file = folder().file("server.pid"), helper_pid_file = folder().file("helper.pid"),
                   opened_pid_file = folder().file("opened.pid");
    for (const fs::path& file : {pid_file, helper_pid_file, opened_pid_file}) fs::remove(file);
    Running server(Command{}
                       .env("FIXTURE_PID_FILE", utf8(pid_file))
                       .env("FIXTURE_GRANDCHILD", "1")
                       .env("FIXTURE_GRANDCHILD_PID_FILE", utf8(helper_pid_file))
                       .env("FIXTURE_BREAKAWAY", utf8(opened_pid_file))
                       .env("FIXTURE_LISTEN_DELAY_MS", "600000"));
    const std::string opened_text = wait_for_file(opened_pid_file);
    // Checked before the number is read, since std::stoul throws on an empty text and would hide
    // this explanation.
    ASSERT_FALSE(opened_text.empty()) << "the server could not start a program out of its job";
    const DWORD pid = std::stoul(wait_for_file(pid_file));
    const DWORD helper = std::stoul(wait_for_file(helper_pid_file));
    // Opened before the kill: while this handle is held the id cannot pass to another process, so
    // the wait below is surely about the same program. The right to terminate is needed because
    // nothing else ends it afterwards.
    const HANDLE opened = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, std::stoul(opened_text));
    ASSERT_NE(opened, nullptr);
    server.spawned().child->kill();
    EXPECT_TRUE(ends_within_a_minute(pid));
    EXPECT_TRUE(ends_within_a_minute(helper));
    // The job's members end together; the opened program is still running.
    EXPECT_EQ(::WaitForSingleObject(opened, 1000), static_cast<DWORD>(WAIT_TIMEOUT));
    ::TerminateProcess(opened, 0);
    ::CloseHandle(opened);
}

TEST(WindowsProcess, TheServerGetsTheCommandsVariablesAndNoHandleOfOurs) {
    // An inheritable handle of ours: the named object lives as long as any
    // process holds a handle to it.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const std::wstring event_name = L"orvanta-test-inherited-" + std::to_wstring(::GetCurrentProcessId());
    // Marked inheritable, so a child started with plain handle inheritance would receive it. The
    // process id in the name keeps test programs running at the same time apart.
    HANDLE ours = ::CreateEventW(&inheritable, TRUE, FALSE, event_name.c_str());
    ASSERT_TRUE(ours);
    ::SetEnvironmentVariableW(L"Orvanta_Test_Case", L"ours");

    const fs::path report = folder().file("env.json");
    fs::remove(report);
    // Split before the "e", which is a hex digit and would otherwise be read as part of the escape
    // in front of it.
    const std::string value =
        "gr\xc3\xbc\xc3\x9f"
        "e \xe2\x9c\x93";
    Running server(Command{}
                       .env("FIXTURE_ENV_FILE", utf8(report))
                       .env("FIXTURE_LISTEN_DELAY_MS", "600000")
                       .env("ORVANTA_TEST_VALUE", value)
                       .env("ORVANTA_TEST_CASE", "theirs")
                       .env("PATH", "C:\\one;C:\\two"));
    const auto env = nlohmann::json::parse(wait_for_file(report))["env"];
    EXPECT_EQ(env.value("ORVANTA_TEST_VALUE", ""), value);
    EXPECT_EQ(env.value("PATH", ""), "C:\\one;C:\\two");
    // Names compare without case on Windows: ours is replaced, not doubled.
    EXPECT_EQ(env.value("ORVANTA_TEST_CASE", ""), "theirs");
    EXPECT_FALSE(env.contains("Orvanta_Test_Case"));

    ::CloseHandle(ours);
    // Our own handle is closed and the server is still running, so the event can only be opened by
    // name if the server holds a handle to it.
    const HANDLE again = ::OpenEventW(SYNCHRONIZE, FALSE, event_name.c_str());
    EXPECT_FALSE(again) << "the server holds a handle it should not have inherited";
    if (again) ::CloseHandle(again);
    ::SetEnvironmentVariableW(L"Orvanta_Test_Case", nullptr);
}

TEST(WindowsProcess, OnlyTheServersOwnListenerCounts) {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free one, and the acceptor listens as soon as it is
    // constructed.
    boost::asio::ip::tcp::acceptor ours(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto our_port = ours.local_endpoint().port();

    Running server(Command{});
    // The questions about its port make sense only once the server is listening.
    ASSERT_TRUE(server.wait_for_line("fixture-server listening"));
    const int server_pid = static_cast<int>(server.spawned().child->pid());
    const int own_pid = static_cast<int>(::GetCurrentProcessId());
    // Where the system names no owners (Wine), no listener can be told apart.
    const bool owners_unknown = !orvanta::platform::win32::listener_owners_named();
    struct Case {
        const char* name;
        bool answer, expected;
    };
    // The answers are all taken here, while both listeners are open. Asked from our own process,
    // the tree holds us and the server, so both ports count. A port without a listener is refused
    // even where owners are unknown.
    const Case cases[] = {
        {"the server's port, by its job", server.spawned().owns_loopback_listener(4890), true},
        {"the server's port, from the server", orvanta::shell::listener_in_process_tree(server_pid, 4890), true},
        {"the server's port, from us, its parent", orvanta::shell::listener_in_process_tree(own_pid, 4890), true},
        {"our port, by the server's job", server.spawned().owns_loopback_listener(our_port), owners_unknown},
        {"our port, from the server", orvanta::shell::listener_in_process_tree(server_pid, our_port), owners_unknown},
        {"our port, from us", orvanta::shell::listener_in_process_tree(own_pid, our_port), true},
        {"a port nobody listens on", server.spawned().owns_loopback_listener(1), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.answer, c.expected) << c.name;
}

TEST(WindowsProcess, TheServerIsLookedUpBesideOurOwnProgram) {
    const fs::path own_folder = orvanta::platform::own_executable()->parent_path();
    // The ending is added unless the name already has it in either case, and the name's own
    // spelling is kept. An ".exe" in the middle does not count, so "orvanta-server.exe.bak" gets
    // another one.
    const std::pair<const char*, const char*> cases[] = {
        {"orvanta-server", "orvanta-server.exe"},
        {"orvanta-server.exe", "orvanta-server.exe"},
        {"orvanta-server.EXE", "orvanta-server.EXE"},
        {"orvanta-server.exe.bak", "orvanta-server.exe.bak.exe"},
    };
    for (const auto& [name, file] : cases) {
        auto command = orvanta::shell::sidecar_command(name);
        ASSERT_TRUE(command) << name;
        EXPECT_EQ(from_utf8(command->program), own_folder / file) << name;
    }
}

TEST(WindowsProcess, AMissingProgramFailsWithTheSystemsText) {
    auto spawned = orvanta::shell::spawn(Command{utf8(folder().file("missing.exe")), {}});
    ASSERT_FALSE(spawned);
    // Error 2 is the system's code for a file not found. The folder itself exists here; a missing
    // folder would give error 3.
    EXPECT_NE(spawned.error().message.find("(os error 2)"), std::string::npos) << spawned.error().message;
}

}  // namespace
