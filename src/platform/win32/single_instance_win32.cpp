// One running instance per user, with Windows' own means: the instance owns
// the named mutex <identifier>-sim and keeps a hidden window of class
// <identifier>-sic titled <identifier>-siw; a later launch finds the mutex
// owned, hands the instance its right to take the foreground, sends that
// window one WM_COPYDATA of type 1542 with "cwd|arg0|arg1..." and exits 0
// once the instance has taken it. An instance that has begun to exit answers
// that it is exiting instead; the launch then waits for the mutex, which the
// instance gives up as its process ends, and becomes the instance.
//
// Ownership, not mere existence, makes the claim: a mutex whose owner died is
// abandoned and goes to the next launch that waits for it, so a crashed
// instance never blocks the next one, and a launch that merely holds a handle
// while it hands over never looks like an instance.
//
// Per user: the mutex lives in the session's own namespace ("Local\"), and
// FindWindowW sees only the windows of this session's desktop, so another
// user's logon (another session) never meets this instance. A program of
// another user started inside this session is refused the mutex by its
// default security (only its creator may open it): that launch fails with
// the system's "access denied" rather than reaching this instance.
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"
#include "platform/win32/text.hpp"

namespace orvanta::shell {

namespace {

using ::orvanta::platform::win32::error_text;
using ::orvanta::platform::win32::utf8;
using ::orvanta::platform::win32::wide;

constexpr ULONG_PTR launch_message_type = 1542;
constexpr auto hand_over_deadline = std::chrono::seconds(10);
constexpr UINT acknowledgement_timeout_ms = 5000;
// The instance's answers to a launch: taken, or refused as it is exiting.
constexpr LRESULT taken_answer = TRUE;
constexpr LRESULT exiting_answer = 2;

enum class HandOver { Taken, Exiting, NoAnswer };

// This launch: its working directory, then its arguments, the program as
// invoked first, each after a "|".
std::wstring encode_launch() {
    std::wstring text;
    const DWORD length = ::GetCurrentDirectoryW(0, nullptr);
    if (length > 0) {
        std::wstring cwd(length, L'\0');
        cwd.resize(::GetCurrentDirectoryW(length, cwd.data()));
        text = cwd;
    }
    int count = 0;
    if (wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) text += L"|" + std::wstring(arguments[i]);
        ::LocalFree(arguments);
    }
    return text;
}

SecondLaunch decode_launch(std::wstring_view text) {
    while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
    std::vector<std::string> pieces;
    for (;;) {
        const auto bar = text.find(L'|');
        pieces.push_back(utf8(text.substr(0, bar)));
        if (bar == std::wstring_view::npos) break;
        text.remove_prefix(bar + 1);
    }
    SecondLaunch launch;
    launch.working_directory = pieces.front();
    launch.arguments.assign(pieces.begin() + 1, pieces.end());
    return launch;
}

// Gives the running instance this launch.
HandOver hand_over(const std::wstring& window_class, const std::wstring& title, const std::wstring& launch) {
    HWND instance = ::FindWindowW(window_class.c_str(), title.c_str());
    if (!instance) return HandOver::NoAnswer;
    // A launch by the user may bring a window forward; the instance may not
    // by itself, so this launch passes its right on.
    DWORD instance_pid = 0;
    ::GetWindowThreadProcessId(instance, &instance_pid);
    if (instance_pid) ::AllowSetForegroundWindow(instance_pid);
    COPYDATASTRUCT data{};
    data.dwData = launch_message_type;
    data.cbData = static_cast<DWORD>(launch.size() * sizeof(wchar_t));
    data.lpData = const_cast<wchar_t*>(launch.data());
    DWORD_PTR taken = 0;
    const LRESULT sent = ::SendMessageTimeoutW(instance, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                                               SMTO_ABORTIFHUNG, acknowledgement_timeout_ms, &taken);
    if (sent == 0) return HandOver::NoAnswer;
    if (taken == static_cast<DWORD_PTR>(taken_answer)) return HandOver::Taken;
    return taken == static_cast<DWORD_PTR>(exiting_answer) ? HandOver::Exiting : HandOver::NoAnswer;
}

struct Instance {
    Runtime* runtime;
    AppHandle app;
    std::function<void(const AppHandle&, const SecondLaunch&)> on_second_instance;
    HANDLE mutex = nullptr;
    // Launches that arrive before the windows they ask for exist wait here.
    bool windows_exist = false;
    std::vector<SecondLaunch> waiting;
};

LRESULT CALLBACK instance_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* instance = reinterpret_cast<Instance*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (instance && message == WM_COPYDATA) {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        if (data->dwData != launch_message_type) return FALSE;
        // Exiting, this instance could not show what the launch asks for,
        // and its end would take the launch with it.
        if (instance->runtime->exit_begun) return exiting_answer;
        SecondLaunch launch =
            decode_launch(std::wstring_view(static_cast<const wchar_t*>(data->lpData), data->cbData / sizeof(wchar_t)));
        if (instance->windows_exist) instance->on_second_instance(instance->app, launch);
        else instance->waiting.push_back(std::move(launch));
        return taken_answer;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

Result<> become_instance(Runtime& runtime, std::unique_ptr<Instance> instance, const std::wstring& window_class,
                         const std::wstring& title) {
    WNDCLASSEXW registration{};
    registration.cbSize = sizeof registration;
    registration.lpfnWndProc = instance_window_proc;
    registration.hInstance = ::GetModuleHandleW(nullptr);
    registration.lpszClassName = window_class.c_str();
    if (!::RegisterClassExW(&registration))
        return Error{"cannot register the instance window class: " + error_text(::GetLastError())};
    // Top-level and never shown, so that FindWindowW finds it (it does not
    // look among message-only windows).
    HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, window_class.c_str(), title.c_str(), WS_POPUP, 0, 0, 0, 0,
                                    nullptr, nullptr, ::GetModuleHandleW(nullptr), instance.get());
    if (!window) return Error{"cannot create the instance window: " + error_text(::GetLastError())};
    // Lives as long as the process: owning the mutex is the claim.
    Instance* kept = instance.release();
    runtime.on_windows_created.push_back([kept] {
        kept->windows_exist = true;
        for (auto& launch : std::exchange(kept->waiting, {})) kept->on_second_instance(kept->app, launch);
    });
    return {};
}

}  // namespace

Facility single_instance_facility(std::function<void(const AppHandle&, const SecondLaunch&)> on_second_instance) {
    return {"single-instance", [on_second_instance](Runtime& runtime, const AppHandle& app) -> Result<> {
                const std::string& identifier = app.context().settings.identifier;
                const std::wstring mutex_name = L"Local\\" + wide(identifier + "-sim");
                const std::wstring window_class = wide(identifier + "-sic");
                const std::wstring title = wide(identifier + "-siw");

                HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutex_name.c_str());
                if (!mutex) return Error{"cannot open the instance mutex: " + error_text(::GetLastError())};
                const std::wstring launch = encode_launch();
                auto deadline = std::chrono::steady_clock::now() + hand_over_deadline;
                for (;;) {
                    const DWORD waited = ::WaitForSingleObject(mutex, 0);
                    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
                        auto instance =
                            std::make_unique<Instance>(Instance{&runtime, app, on_second_instance, mutex, false, {}});
                        return become_instance(runtime, std::move(instance), window_class, title);
                    }
                    // The instance may still be making its window; try again
                    // until it answers or its claim is given up.
                    const HandOver handed = hand_over(window_class, title, launch);
                    if (handed == HandOver::Taken) {
                        std::fflush(nullptr);
                        ::ExitProcess(0);
                    }
                    // An instance that is exiting gives up the mutex soon.
                    if (handed == HandOver::Exiting) deadline = std::chrono::steady_clock::now() + hand_over_deadline;
                    if (std::chrono::steady_clock::now() > deadline)
                        return Error{"another instance holds " + identifier + "-sim but does not answer"};
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }};
}

}  // namespace orvanta::shell
