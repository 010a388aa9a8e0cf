// What both Windows installers ask of an installation folder before they
// touch it: whether the programs there can be started from it at all, and
// whether a copy of Orvanta still runs from it (which they ask to quit before
// removing it). Used by close_running.exe (the setup's uninstaller) and by
// installer_actions.dll (the MSI's custom actions).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace orvanta::installer {

// The longest file name Windows starts a program from (MAX_PATH less the
// terminating null): a program past it cannot be started, so an
// installation whose programs would lie past it is refused.
constexpr std::size_t longest_program_path = MAX_PATH - 1;
// The file of the installation with the longest name.
constexpr wchar_t longest_installed_name[] = L"orvanta-server.exe";
// As long as the setup waits for a program that is closing.
constexpr DWORD quit_wait_ms = 20000;

// The folder as given, without a trailing backslash.
std::wstring without_trailing_separator(std::wstring folder);

// Empty when every program of the installation can be started from
// `folder`; otherwise the sentence that says why not.
std::wstring folder_refusal(const std::wstring& folder);

// Asks every Orvanta started from `folder` to quit through its normal exit
// (its windows are closed, as the user would close them, so it stops its
// server) and waits until neither orvanta.exe nor orvanta-server.exe of that
// folder runs any more, at most quit_wait_ms. Empty when none runs (any
// more); otherwise the sentence that says what still runs.
std::wstring close_running(const std::wstring& folder);

}  // namespace orvanta::installer
