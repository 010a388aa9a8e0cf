/*
 * Finds the library that can start a web view on this computer, or explains to the user why there
 * is none. check_web_view_runtime collects the machine's facts with this_machine and passes them
 * to locate_runtime, which reaches the registry and the disk only through them. A loader beside
 * the program wins; otherwise the current user's installation is tried before the machine's, and
 * the first one with its library present and a new enough version is taken.
 */
#include "platform/win32/webview2_runtime.hpp"

#include <cwctype>
#include <vector>

#include "platform/win32/text.hpp"
#include "platform/win32/web_view.hpp"

namespace orvanta::platform::win32::webview2 {
namespace {

const std::wstring client_state_key = std::wstring(L"Software\\Microsoft\\EdgeUpdate\\ClientState\\") + runtime_client_id;
const std::wstring clients_key = std::wstring(L"Software\\Microsoft\\EdgeUpdate\\Clients\\") + runtime_client_id;

const char* const how_to_install =
    "Install the Microsoft Edge WebView2 Runtime (the Evergreen Standalone Installer from "
    "https://go.microsoft.com/fwlink/p/?LinkId=2124703, or from "
    "https://developer.microsoft.com/microsoft-edge/webview2/) and start Orvanta again.";

shell::Error missing() {
    return {std::string("Orvanta needs the Microsoft Edge WebView2 Runtime, which is not installed on this "
                        "computer. ") +
            how_to_install};
}

shell::Error too_old(const std::wstring& version) {
    return {"Orvanta needs the Microsoft Edge WebView2 Runtime " + utf8(minimum_runtime_version) +
            " or newer; this computer has " + utf8(version) + ". " + how_to_install};
}

// Splits "110.0.1587.40" into 110, 0, 1587, 40. An empty part or any character that is not a digit
// makes the whole text no version.
std::optional<std::vector<unsigned long>> version_parts(const std::wstring& text) {
    std::vector<unsigned long> parts;
    std::size_t start = 0;
    // The equal sign matters: empty text, or the end after a last dot as in "110.", still gets a
    // pass and is refused as an empty part.
    while (start <= text.size()) {
        const std::size_t dot = text.find(L'.', start);
        const std::wstring part = text.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start);
        // Nine digits at most keep the value below 2^32, so stoul cannot overflow.
        if (part.empty() || part.size() > 9) return std::nullopt;
        for (wchar_t c : part)
            if (!std::iswdigit(c)) return std::nullopt;
        parts.push_back(std::stoul(part));
        if (dot == std::wstring::npos) break;
        start = dot + 1;
    }
    return parts;
}

// An installer that removed the runtime may leave its key behind with an
// empty version or "0.0.0.0".
bool names_an_installed_version(const std::optional<std::wstring>& version) {
    return version && version_parts(*version) && compare_versions(*version, L"0.0.0.0") > 0;
}

}  // namespace

int compare_versions(const std::wstring& a, const std::wstring& b) {
    const auto left = version_parts(a);
    const auto right = version_parts(b);
    // Text that is no version ranks below any version, and two such texts count as equal.
    if (!left || !right) return left ? 1 : right ? -1 : 0;
    for (std::size_t i = 0; i < std::max(left->size(), right->size()); ++i) {
        const unsigned long l = i < left->size() ? (*left)[i] : 0;
        const unsigned long r = i < right->size() ? (*right)[i] : 0;
        if (l != r) return l < r ? -1 : 1;
    }
    return 0;
}

shell::Result<RuntimeLocation> locate_runtime(const MachineFacts& machine) {
    const std::wstring loader = machine.program_folder + L"\\WebView2Loader.dll";
    // The loader is accepted without a version check, so the version stays empty.
    if (machine.file_exists(loader)) return RuntimeLocation{RuntimeLocation::Kind::Loader, loader, {}};

    std::optional<shell::Error> reason;
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        const auto folder = machine.registry_value(root, client_state_key, L"EBWebView");
        if (!folder || folder->empty()) continue;
        const std::wstring library = *folder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
        if (!machine.file_exists(library)) continue;
        auto version = machine.registry_value(root, clients_key, L"pv");
        if (!names_an_installed_version(version)) {
            // No version recorded: the folder is named after the version it holds.
            const auto slash = folder->find_last_of(L"\\/");
            // Without a slash the whole text is the name; after a trailing slash the name is empty
            // and this installation is skipped.
            version = folder->substr(slash == std::wstring::npos ? 0 : slash + 1);
            if (!names_an_installed_version(version)) continue;
        }
        if (compare_versions(*version, minimum_runtime_version) < 0) {
            // Remembers the first outdated version but keeps looking, as the other root may hold a
            // newer one.
            if (!reason) reason = too_old(*version);
            continue;
        }
        return RuntimeLocation{RuntimeLocation::Kind::Installed, library, *version};
    }
    return reason ? *reason : missing();
}

MachineFacts this_machine() {
    std::wstring program(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
        // A result equal to the buffer size means the path was cut off, so the buffer doubles, 260
        // to 520 and on, until it fits.
        if (length < program.size()) {
            program.resize(length);
            break;
        }
        program.resize(program.size() * 2);
    }
    const auto slash = program.find_last_of(L"\\/");
    return MachineFacts{
        program.substr(0, slash == std::wstring::npos ? 0 : slash),
        [](HKEY root, const std::wstring& key, const std::wstring& value) -> std::optional<std::wstring> {
            // The updater writes to the 32-bit view on 64-bit Windows.
            HKEY opened = nullptr;
            if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &opened) != ERROR_SUCCESS)
                return std::nullopt;
            std::optional<std::wstring> text;
            DWORD type = 0;
            DWORD size = 0;
            if (::RegQueryValueExW(opened, value.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
                type == REG_SZ) {
                // Registry text may lack its closing zero, so one character is added: 22 bytes
                // give 12 characters. The zeros are trimmed after reading.
                std::wstring read(size / sizeof(wchar_t) + 1, L'\0');
                size = static_cast<DWORD>(read.size() * sizeof(wchar_t));
                if (::RegQueryValueExW(opened, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(read.data()),
                                       &size) == ERROR_SUCCESS) {
                    read.resize(size / sizeof(wchar_t));
                    while (!read.empty() && read.back() == L'\0') read.pop_back();
                    text = std::move(read);
                }
            }
            ::RegCloseKey(opened);
            return text;
        },
        [](const std::wstring& path) {
            const DWORD attributes = ::GetFileAttributesW(path.c_str());
            // A folder of the same name does not count as the file.
            return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
        },
    };
}

}  // namespace orvanta::platform::win32::webview2

namespace orvanta::shell::win32 {

// Only success or the error is passed on; the location found is dropped.
Result<> check_web_view_runtime() {
    auto location = platform::win32::webview2::locate_runtime(platform::win32::webview2::this_machine());
    if (!location) return location.error();
    return {};
}

}  // namespace orvanta::shell::win32
