// Installing a verified setup after Orvanta has exited. Windows keeps a running
// program's files (orvanta.exe, and the server's) from being replaced, so the
// setup can't run while Orvanta does; and the server must be stopped first,
// which only Orvanta's own exit does. So the update facility leaves a step
// behind (a copy of this program, which runs from anywhere and needs no file
// of the installation) and then exits through the normal exit request; the
// step waits for that exit, runs the setup silently and starts the new
// version.
#include "platform/win32/setup_handover.hpp"

#include "platform/win32/text.hpp"

#include <shellapi.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/system.hpp"
#include "updater/archive_install.hpp"

namespace orvanta::updater::detail {

constexpr const wchar_t* step_file_name = L"orvanta-update-step.exe";
constexpr std::string_view step_folder_prefix = "orvanta-setup-";
// Tells the version a step started which folder the step ran from.
constexpr std::string_view finished_step_variable = "ORVANTA_FINISHED_UPDATE_STEP";

namespace {

namespace fs = std::filesystem;
using platform::win32::error_text;
using platform::win32::OwnedHandle;
using platform::win32::wide;

Error handover_error(std::string reason) {
    return {ErrorKind::Installation, "the update could not be prepared: " + std::move(reason)};
}

// Windows file names can't hold quotes, and these paths never end in a backslash.
std::wstring quoted(const fs::path& path) { return L"\"" + path.wstring() + L"\""; }

// Starts the step with a handle to this process as its only inherited handle,
// so it can wait for this very process (a process id could be reused).
Result<> start_step(const fs::path& step, const fs::path& setup, const fs::path& folder, const fs::path& working) {
    HANDLE self = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &self, SYNCHRONIZE,
                           TRUE, 0)) {
        return handover_error("no handle on this process: " + error_text(::GetLastError()));
    }
    const OwnedHandle own_handle(self);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &self, sizeof self, nullptr,
                                     nullptr)) {
        return handover_error("the step's handles could not be listed: " + error_text(::GetLastError()));
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = attributes;
    std::wstring command = quoted(step) + L" " + std::wstring(platform::win32::finish_update_flag) + L" " +
                           std::to_wstring(reinterpret_cast<std::uintptr_t>(self)) + L" " + quoted(setup) + L" " +
                           quoted(folder);
    PROCESS_INFORMATION started{};
    // Out of any job this program runs in, so closing that job (a launcher's,
    // say) does not take the step with it; where breaking away is not allowed,
    // inside it.
    BOOL created = ::CreateProcessW(step.c_str(), command.data(), nullptr, nullptr, TRUE,
                                    EXTENDED_STARTUPINFO_PRESENT | CREATE_BREAKAWAY_FROM_JOB, nullptr,
                                    working.c_str(), &startup.StartupInfo, &started);
    if (!created) {
        created = ::CreateProcessW(step.c_str(), command.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                                   nullptr, working.c_str(), &startup.StartupInfo, &started);
    }
    const DWORD error = ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    if (!created) return handover_error("the installing step could not be started: " + error_text(error));
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return {};
}

}  // namespace

Result<> hand_over_to_setup(const fs::path& setup, const Installation& installation) {
    // A folder of the step's own: the download's goes when this process lets
    // go of it, before the step needs the setup.
    auto temp = platform::base_folder(platform::BaseFolder::Temp);
    if (!temp) return handover_error("there is no folder for temporary files");
    const auto folder = platform::make_private_folder(fs::u8path(*temp), step_folder_prefix);
    if (!folder) return handover_error("no private folder for the setup: " + folder.error().message());
    const auto program = platform::own_executable();
    if (!program) return handover_error("the program's own location is unknown: " + program.error().message());

    const fs::path kept_setup = *folder / setup.filename();
    const fs::path step = *folder / step_file_name;
    std::error_code error;
    fs::rename(setup, kept_setup, error);
    if (error) fs::copy_file(setup, kept_setup, error);
    if (!error) fs::copy_file(*program, step, error);
    if (error) {
        fs::remove_all(*folder, error);
        return handover_error(error.message());
    }
    if (auto started = start_step(step, kept_setup, installation.root, *folder); !started) {
        fs::remove_all(*folder, error);
        return started;
    }
    return {};
}

}  // namespace orvanta::updater::detail

namespace orvanta::platform::win32 {
namespace {

namespace fs = std::filesystem;
using updater::detail::finished_step_variable;
using updater::detail::step_file_name;
using updater::detail::step_folder_prefix;

// The program may take a while to stop its server and close its windows; one
// that hasn't ended by then is left alone, and its installation with it.
constexpr DWORD longest_wait_for_exit_ms = 5 * 60 * 1000;

// Starts a program and, when asked, waits for it: its exit code, or nothing
// when it could not be started.
std::optional<DWORD> run(const std::wstring& program, std::wstring command, bool wait,
                         const wchar_t* working_folder = nullptr) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, working_folder,
                          &startup, &started)) {
        return std::nullopt;
    }
    ::CloseHandle(started.hThread);
    const OwnedHandle process(started.hProcess);
    if (!wait) return 0;
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(process.get(), &code);
    return code;
}

}  // namespace

int finish_update(int count, wchar_t** arguments) {
    if (count != 5) return 2;
    const HANDLE previous = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(arguments[2], nullptr, 10)));
    const std::wstring setup = arguments[3];
    const std::wstring folder = arguments[4];
    if (::WaitForSingleObject(previous, longest_wait_for_exit_ms) != WAIT_OBJECT_0) return 1;
    ::CloseHandle(previous);

    // NSIS takes the folder as the last argument, unquoted, spaces and all.
    const auto installed = run(setup, L"\"" + setup + L"\" /S /D=" + folder, true);
    ::DeleteFileW(setup.c_str());
    if (installed != DWORD{0}) {
        const std::wstring reason = installed ? L"the setup ended with code " + std::to_wstring(*installed)
                                              : L"the setup could not be started";
        ::MessageBoxW(nullptr,
                      (L"The update could not be installed (" + reason +
                       L"). Orvanta starts as it was; run the setup again to update it.")
                          .c_str(),
                      L"Orvanta", MB_ICONERROR | MB_OK);
    }
    // This program can't remove itself while it runs: the version it starts
    // does, once this step has ended.
    if (const auto own = platform::own_executable())
        ::SetEnvironmentVariableW(wide(finished_step_variable).c_str(), own->parent_path().c_str());
    const std::wstring program = folder + L"\\orvanta.exe";
    // In its own folder, as its shortcut starts it: not in this step's, which
    // it is to remove.
    run(program, L"\"" + program + L"\"", false, folder.c_str());
    return installed == DWORD{0} ? 0 : 1;
}

namespace {

// Whether two names lead to one folder, however each is written (short or
// long names, either case).
bool same_folder(const fs::path& one, const fs::path& other) {
    const auto long_name = [](const fs::path& path) {
        std::wstring name(MAX_PATH, L'\0');
        DWORD length = ::GetLongPathNameW(path.c_str(), name.data(), static_cast<DWORD>(name.size()));
        if (length >= name.size()) {
            name.resize(length);
            length = ::GetLongPathNameW(path.c_str(), name.data(), static_cast<DWORD>(name.size()));
        }
        name.resize(length < name.size() ? length : 0);
        while (name.size() > 3 && (name.back() == L'\\' || name.back() == L'/')) name.pop_back();
        return name;
    };
    const std::wstring a = long_name(one);
    const std::wstring b = long_name(other);
    return !a.empty() && ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Removes the folder of the step that started this process, if one did: its
// program, which the step ran from (the setup is gone already), then the
// folder. Only a step folder of ours in the temporary folder is touched,
// whatever the variable says, and only those two.
void remove_finished_step() {
    const auto named = platform::environment_variable(finished_step_variable);
    if (!named) return;
    ::SetEnvironmentVariableW(wide(finished_step_variable).c_str(), nullptr);  // not handed on to the server
    const fs::path folder = fs::u8path(*named);
    const auto temp = platform::base_folder(platform::BaseFolder::Temp);
    if (!temp || !folder.filename().wstring().starts_with(wide(step_folder_prefix)) ||
        !same_folder(folder.parent_path(), fs::u8path(*temp))) {
        return;
    }
    std::thread([folder] {
        const fs::path step = folder / step_file_name;
        // The step ends a moment after starting this process; until then its
        // program and its working folder (this one) stay in use. A minute is
        // plenty.
        for (int attempt = 0; attempt < 240; ++attempt) {
            ::DeleteFileW(step.c_str());
            if (::RemoveDirectoryW(folder.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND) return;
            ::Sleep(250);
        }
    }).detach();
}

}  // namespace

std::optional<int> run_update_step_if_asked() {
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!arguments) return std::nullopt;
    std::optional<int> code;
    if (count > 1 && std::wstring_view(arguments[1]) == finish_update_flag) code = finish_update(count, arguments);
    ::LocalFree(arguments);
    if (!code) remove_finished_step();
    return code;
}

}  // namespace orvanta::platform::win32
