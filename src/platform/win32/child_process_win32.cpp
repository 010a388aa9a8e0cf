// Child processes with piped standard streams, on Windows.
//
// The child is created suspended and put into a job object of its own before
// it runs a single instruction, so everything it starts is in the job too.
// The job ends every process in it when its last handle closes: ours, which
// the child handle holds and which the system closes when we die however we
// die. So the server and its helpers never outlive us, and kill() ends them
// all at once with TerminateJobObject. The one way out is the server's own
// choice: a program it starts for the user with CREATE_BREAKAWAY_FROM_JOB
// (an editor with unsaved work, say) is left out of the job and lives on.
// Nothing leaves the job silently: without that flag a process stays in.
//
// Only the three pipe ends are inherited: an explicit handle list, so no
// handle of ours that happens to be inheritable leaks into the server. Our
// ends of the output pipes are named pipes opened for overlapped reads, so
// one thread can wait on both streams and the process's end at once, as
// poll() does on Linux; ProcessOutput makes the events out of what is read.
#include "platform/process.hpp"

#include "platform/system.hpp"
#include "platform/win32/listener_owner.hpp"
#include "platform/win32/text.hpp"
#include "shell/process_output.hpp"

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

namespace orvanta::shell {

namespace {

using platform::win32::error_text;
using platform::win32::OwnedHandle;
using platform::win32::utf8;
using platform::win32::wide;

// Room in each output pipe, so a server printing in bursts keeps running while
// we write what it printed before.
constexpr DWORD output_pipe_capacity = 1024 * 1024;
// After the server has ended its pipes hold at most their capacity of its
// output; whatever a helper it left behind prints beyond this is not read.
constexpr std::size_t drain_limit = 4 * output_pipe_capacity;

Error last_error(const char* what) { return Error{std::string(what) + ": " + error_text(::GetLastError())}; }

struct OutputPipe {
    OwnedHandle ours;    // read end, overlapped
    OwnedHandle theirs;  // write end, the child's standard output or error
};

// A pipe whose read end can be waited on: anonymous pipes cannot do
// overlapped reads, named ones can. The name is ours alone (process id and a
// counter), and FILE_FLAG_FIRST_PIPE_INSTANCE fails rather than join a pipe
// someone else made under it first.
Result<OutputPipe> make_output_pipe() {
    static std::atomic<unsigned> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\orvanta-output-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial++) + L"-" + std::to_wstring(::GetTickCount64());
    OutputPipe pipe;
    pipe.ours.reset(
        ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, output_pipe_capacity, 0, nullptr));
    if (!pipe.ours) return last_error("cannot create a pipe");
    pipe.theirs.reset(
        ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!pipe.theirs) return last_error("cannot open a pipe");
    return pipe;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

std::wstring_view variable_name(std::wstring_view entry) {
    // "=C:=C:\\dir" names the current folder of drive C: its name starts
    // with the "=".
    return entry.substr(0, entry.find(L'=', 1));
}

// Our environment with the command's variables in place of ours, as the
// sorted block CreateProcessW takes (names compare without case on Windows).
std::wstring environment_block(const Command& command) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
            const std::wstring_view text(entry);
            const bool replaced =
                std::any_of(command.environment.begin(), command.environment.end(),
                            [&](const auto& variable) { return same_name(variable_name(text), wide(variable.first)); });
            if (!replaced) entries.emplace_back(text);
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : command.environment) entries.push_back(wide(name) + L"=" + wide(value));
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const std::wstring_view x = variable_name(a), y = variable_name(b);
        return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()),
                                      TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    if (entries.empty()) block += L'\0';
    return block;
}

// What the child handle, the event stream and the listener check share: the
// process (held open, so its id is never another process's while we ask
// about it), the job, and whether its end was our own doing.
struct Shared {
    OwnedHandle process;
    OwnedHandle job;
    DWORD pid = 0;
    std::atomic<bool> stop_requested{false};
};

class WindowsChild final : public ChildProcess {
public:
    WindowsChild(std::shared_ptr<Shared> shared, OwnedHandle stdin_write)
        : shared_(std::move(shared)), stdin_write_(std::move(stdin_write)) {}
    ~WindowsChild() override { kill(); }

    std::uint32_t pid() const override { return shared_->pid; }

    void kill() override {
        if (killed_) return;
        killed_ = true;
        // Marked first, so the end this causes is never mistaken for a failure.
        shared_->stop_requested = true;
        // Every process of the job at once, with the exit code Windows gives a
        // forced end; nothing waits for them to go.
        ::TerminateJobObject(shared_->job.get(), 1);
        stdin_write_.reset();
    }

private:
    std::shared_ptr<Shared> shared_;
    OwnedHandle stdin_write_;
    bool killed_ = false;
};

class WindowsEvents final : public ProcessEvents {
public:
    WindowsEvents(std::shared_ptr<Shared> shared, OwnedHandle stdout_read, OwnedHandle stderr_read)
        : shared_(std::move(shared)),
          pipes_{{std::move(stdout_read), "standard output", {}}, {std::move(stderr_read), "standard error", {}}} {
        for (Pipe& pipe : pipes_) pipe.done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    }

    ~WindowsEvents() override {
        // The system may still write into a buffer a read was started with.
        for (Stream stream : streams) cancel(stream);
    }

    bool stop_requested() const override { return shared_->stop_requested; }

    std::span<const ProcessEvent> next_events() override {
        return output_.next_events([this] { wait_for_more(); });
    }

private:
    using Stream = ProcessOutput::Stream;
    static constexpr Stream streams[] = {ProcessOutput::Stdout, ProcessOutput::Stderr};

    struct Pipe {
        OwnedHandle handle;
        const char* name;
        OwnedHandle done;  // set when a read finishes
        OVERLAPPED overlapped{};
        bool reading = false;  // a read into the stream's buffer is under way
    };

    void wait_for_more() {
        if (exit_code_) {
            drain_some();
            return;
        }
        HANDLE watched[3];
        DWORD count = 0;
        for (Stream stream : streams) {
            Pipe& pipe = pipes_[stream];
            if (pipe.handle && !pipe.reading && !output_.held_back(stream)) start_read(stream, 0);
            if (pipe.reading) watched[count++] = pipe.done.get();
        }
        watched[count++] = shared_->process.get();
        if (::WaitForMultipleObjects(count, watched, FALSE, INFINITE) == WAIT_FAILED) {
            output_.error("failed to wait for the server: " + error_text(::GetLastError()), true);
            return;
        }
        for (Stream stream : streams) {
            if (pipes_[stream].reading) complete_read(stream, false);
        }
        if (::WaitForSingleObject(shared_->process.get(), 0) == WAIT_OBJECT_0) process_ended();
    }

    // One overlapped read of at most `limit` (a whole buffer when 0) into the
    // stream's buffer, which the lines handed out point into.
    void start_read(Stream stream, DWORD limit) {
        Pipe& pipe = pipes_[stream];
        const std::span<char> buffer = output_.buffer(stream);
        const DWORD size =
            limit ? std::min<DWORD>(limit, static_cast<DWORD>(buffer.size())) : static_cast<DWORD>(buffer.size());
        pipe.overlapped = OVERLAPPED{};
        pipe.overlapped.hEvent = pipe.done.get();
        if (::ReadFile(pipe.handle.get(), buffer.data(), size, nullptr, &pipe.overlapped) ||
            ::GetLastError() == ERROR_IO_PENDING) {
            pipe.reading = true;  // done now or later: complete_read tells
            return;
        }
        read_failed(stream, ::GetLastError());
    }

    // Takes the outcome of the stream's read if it has finished (or, with
    // `wait`, once it has). False while it is still under way.
    bool complete_read(Stream stream, bool wait) {
        Pipe& pipe = pipes_[stream];
        DWORD read = 0;
        if (!::GetOverlappedResult(pipe.handle.get(), &pipe.overlapped, &read, wait)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_IO_INCOMPLETE) return false;
            pipe.reading = false;
            if (error != ERROR_OPERATION_ABORTED) read_failed(stream, error);
            return true;
        }
        pipe.reading = false;
        if (read > 0) {
            drained_ += exit_code_ ? read : 0;
            output_.received(stream, read);
        }
        return true;
    }

    // The end of the pipe (every writer has closed it) or a real failure.
    void read_failed(Stream stream, DWORD error) {
        if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF)
            output_.error(std::string("failed to read the server's ") + pipes_[stream].name + ": " + error_text(error));
        finish(stream);
    }

    void finish(Stream stream) {
        cancel(stream);
        output_.finished(stream);
        pipes_[stream].handle.reset();
    }

    void cancel(Stream stream) {
        Pipe& pipe = pipes_[stream];
        if (!pipe.reading) return;
        ::CancelIoEx(pipe.handle.get(), &pipe.overlapped);
        DWORD ignored = 0;
        ::GetOverlappedResult(pipe.handle.get(), &pipe.overlapped, &ignored, TRUE);
        pipe.reading = false;
    }

    // Everything the process wrote is in its pipes once it has ended (a write
    // to a pipe returns only when the pipe holds it): what is left there is
    // taken a read's worth at a time (drain_some), like output of a running
    // server, then the end is reported.
    void process_ended() {
        DWORD code = 0;
        if (!::GetExitCodeProcess(shared_->process.get(), &code)) {
            output_.error("failed to learn how the server ended: " + error_text(::GetLastError()), true);
            return;
        }
        // An NTSTATUS such as 0xC0000005 reads as the negative number it is
        // as a signed 32-bit value.
        exit_code_ = static_cast<int>(static_cast<std::int32_t>(code));
        if (output_.nothing_queued()) drain_some();
    }

    // Whatever the server started may hold its pipes open for much longer;
    // that must not hold back its end, so a pipe counts as drained once it is
    // empty for now (or drain_limit has been read since the end). A read
    // still under way is cancelled first: a read the data has reached
    // finishes with it rather than being cancelled, so nothing is lost.
    void drain_some() {
        for (Stream stream : streams) {
            Pipe& pipe = pipes_[stream];
            // One held back is read once the other's long line has ended,
            // which this very loop brings about.
            if (!pipe.handle || output_.held_back(stream)) continue;
            if (pipe.reading) {
                ::CancelIoEx(pipe.handle.get(), &pipe.overlapped);
                const std::size_t before = drained_;
                complete_read(stream, true);
                if (drained_ != before || !pipe.handle) continue;  // one read per wake-up
            }
            DWORD available = 0;
            if (drained_ < drain_limit &&
                ::PeekNamedPipe(pipe.handle.get(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
                start_read(stream, available);
                if (pipe.reading) complete_read(stream, true);
                continue;
            }
            finish(stream);
        }
        if (pipes_[0].handle || pipes_[1].handle) return;
        output_.terminated(*exit_code_);
    }

    std::shared_ptr<Shared> shared_;
    Pipe pipes_[2];
    ProcessOutput output_;
    // Once the process has ended: its exit code, and how much has been read
    // from its pipes since.
    std::optional<int> exit_code_;
    std::size_t drained_ = 0;
};

bool ends_with_exe(std::string_view name) {
    if (name.size() < 4) return false;
    const std::string_view tail = name.substr(name.size() - 4);
    return tail[0] == '.' && std::tolower(static_cast<unsigned char>(tail[1])) == 'e' &&
           std::tolower(static_cast<unsigned char>(tail[2])) == 'x' &&
           std::tolower(static_cast<unsigned char>(tail[3])) == 'e';
}

// Makes the child's ends inheritable only for as long as CreateProcessW
// needs: the handle list keeps them from our other children, and this keeps
// them from children that others in this process start without such a list.
class InheritableWhileAlive {
public:
    explicit InheritableWhileAlive(std::initializer_list<HANDLE> handles) : handles_(handles) {
        for (HANDLE handle : handles_) ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    ~InheritableWhileAlive() {
        for (HANDLE handle : handles_) ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    }
    InheritableWhileAlive(const InheritableWhileAlive&) = delete;
    InheritableWhileAlive& operator=(const InheritableWhileAlive&) = delete;

private:
    std::vector<HANDLE> handles_;
};

}  // namespace

Result<Command> sidecar_command(std::string_view name) {
    auto own = platform::own_executable();
    if (!own) return Error{"cannot find the application's own executable: " + own.error().message()};
    const auto directory = own->parent_path();
    if (directory.empty()) return Error{"the application's executable has no directory"};
    std::string file(name);
    if (!ends_with_exe(file)) file += ".exe";
    const auto path = directory / std::filesystem::path(std::u8string(file.begin(), file.end()));
    return Command{utf8(path.native()), {}};
}

Result<SpawnedProcess> spawn(const Command& command) {
    OwnedHandle stdin_read, stdin_write;
    {
        HANDLE read = nullptr, write = nullptr;
        if (!::CreatePipe(&read, &write, nullptr, 0)) return last_error("cannot create a pipe");
        stdin_read.reset(read);
        stdin_write.reset(write);
    }
    auto stdout_pipe = make_output_pipe();
    if (!stdout_pipe) return stdout_pipe.error();
    auto stderr_pipe = make_output_pipe();
    if (!stderr_pipe) return stderr_pipe.error();

    OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return last_error("cannot create a job object");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return last_error("cannot set up a job object");

    HANDLE inherited[] = {stdin_read.get(), stdout_pipe->theirs.get(), stderr_pipe->theirs.get()};
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_memory(list_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size))
        return last_error("cannot prepare the process's attributes");
    struct ListDeleter {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListDeleter() { ::DeleteProcThreadAttributeList(list); }
    } delete_list{attributes};
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                     nullptr, nullptr))
        return last_error("cannot prepare the process's attributes");

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inherited[0];
    startup.StartupInfo.hStdOutput = inherited[1];
    startup.StartupInfo.hStdError = inherited[2];
    startup.lpAttributeList = attributes;

    const std::wstring program = wide(command.program);
    // The program alone, quoted: Windows file names cannot hold a quote.
    std::wstring command_line = L"\"" + program + L"\"";
    std::wstring environment = environment_block(command);
    PROCESS_INFORMATION started{};
    {
        InheritableWhileAlive inheritable({inherited[0], inherited[1], inherited[2]});
        if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                              CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                                  EXTENDED_STARTUPINFO_PRESENT,
                              environment.data(), nullptr, &startup.StartupInfo, &started)) {
            const DWORD error = ::GetLastError();
            // Windows starts no program from a path of MAX_PATH characters or
            // more, and then says that the file is not there although it is.
            if (program.size() >= MAX_PATH)
                return Error{"its path is " + std::to_string(program.size()) +
                             " characters long, and Windows cannot start a program from a path longer than " +
                             std::to_string(MAX_PATH - 1) + " characters: " + command.program};
            return Error{error_text(error)};
        }
    }
    OwnedHandle process(started.hProcess), thread(started.hThread);
    if (!::AssignProcessToJobObject(job.get(), process.get())) {
        const Error error = last_error("cannot put the process into a job object");
        ::TerminateProcess(process.get(), 1);
        return error;
    }
    ::ResumeThread(thread.get());
    // Ours to read; theirs now belong to the child alone, so the pipes end
    // when the child (and whatever inherited them from it) has gone.
    stdin_read.reset();
    stdout_pipe->theirs.reset();
    stderr_pipe->theirs.reset();

    auto shared = std::make_shared<Shared>();
    shared->process = std::move(process);
    shared->job = std::move(job);
    shared->pid = started.dwProcessId;
    SpawnedProcess spawned;
    spawned.events =
        std::make_unique<WindowsEvents>(shared, std::move(stdout_pipe->ours), std::move(stderr_pipe->ours));
    spawned.child = std::make_unique<WindowsChild>(shared, std::move(stdin_write));
    // Whatever the server started is in its job, however it detached; the
    // job's membership cannot be forged, unlike a chain of parent ids.
    spawned.owns_loopback_listener = [shared](std::uint16_t port) {
        return platform::win32::every_loopback_listener(port, [&](HANDLE owner) {
            BOOL member = FALSE;
            return ::IsProcessInJob(owner, shared->job.get(), &member) && member;
        });
    };
    return spawned;
}

}  // namespace orvanta::shell
