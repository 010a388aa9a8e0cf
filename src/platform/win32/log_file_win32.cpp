// The log file's operations on Windows. Paths are UTF-8 as the core keeps
// them and are handed to the wide-character API. Below a base others may
// reach, no folder or file on the way may be a link (a reparse point), which
// is how a planted path would redirect the log here, nor a folder another
// user owns; the folders made there get an access list of their own that
// admits our user alone. Text held while a record is open goes to a temporary
// file (the system keeps no handle to the log's folder here), which Windows
// deletes when it is closed.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "platform/log_file.hpp"
#include "platform/temporary_file.hpp"
#include "platform/win32/text.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace orvanta::platform {

void NativeFile::close() {
    if (handle_ != none) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = none;
}

namespace {

using win32::wide;

bool is_separator(wchar_t c) { return c == L'/' || c == L'\\'; }

std::vector<std::wstring> components(std::wstring_view relative) {
    std::vector<std::wstring> parts;
    std::size_t from = 0;
    for (std::size_t at = 0; at <= relative.size(); ++at) {
        if (at == relative.size() || is_separator(relative[at])) {
            if (at > from) parts.emplace_back(relative.substr(from, at - from));
            from = at + 1;
        }
    }
    return parts;
}

// Our user's SID as text ("S-1-5-21-..."), or nothing.
std::wstring own_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::wstring text;
    wchar_t* sid = nullptr;
    if (size && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
        text = sid;
        ::LocalFree(sid);
    }
    ::CloseHandle(token);
    return text;
}

// Creates a folder only our user may use: an access list of its own with
// one entry (our user, full control, passed on to what is made inside) and
// nothing inherited from the shared folder above it.
bool create_private_folder(const std::wstring& path) {
    const std::wstring sid = own_user_sid();
    if (sid.empty()) return false;
    const std::wstring descriptor = L"D:P(A;OICI;FA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR security = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor.c_str(), SDDL_REVISION_1, &security,
                                                                nullptr))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
    const bool created = ::CreateDirectoryW(path.c_str(), &attributes);
    ::LocalFree(security);
    return created;
}

// Whether our user owns the folder at `path` (not what a link points to).
bool owned_by_us(const std::wstring& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR security = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                nullptr, &security) != ERROR_SUCCESS)
        return false;
    PSID ours = nullptr;
    const std::wstring sid = own_user_sid();
    const bool same = !sid.empty() && ::ConvertStringSidToSidW(sid.c_str(), &ours) && ::EqualSid(owner, ours);
    if (ours) ::LocalFree(ours);
    ::LocalFree(security);
    return same;
}

// A folder (not a link to one) at `path`, created if missing. Below a base
// others may reach (`links_allowed` false), a missing folder is made private
// and an existing one counts only when our user owns it: someone who made
// it first could read and replace what we put there.
bool folder_without_link(const std::wstring& path, bool links_allowed) {
    if (links_allowed) ::CreateDirectoryW(path.c_str(), nullptr);  // failure shows below
    else create_private_folder(path);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    return links_allowed || (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT) && owned_by_us(path));
}

// A path rooted without a drive ("/tmp", "\tmp") on the drive of the current
// folder, as Windows resolves it. Done here rather than left to the system:
// Wine takes a path that starts with "/" for a Unix one, and the log would
// land somewhere else there than on Windows.
std::wstring on_current_drive(const std::wstring& path) {
    if (path.empty() || !is_separator(path[0]) || (path.size() > 1 && is_separator(path[1]))) return path;
    const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring current(size, L'\0');
    current.resize(::GetCurrentDirectoryW(size, current.data()));
    if (current.size() >= 2 && current[1] == L':') return current.substr(0, 2) + path;
    // A share's folder ("\\server\share\folder"): its root is the share.
    if (current.size() > 2 && is_separator(current[0]) && is_separator(current[1])) {
        std::size_t separators = 0, end = 2;
        for (; end < current.size(); ++end) {
            if (is_separator(current[end]) && ++separators == 2) break;
        }
        return current.substr(0, end) + path;
    }
    return path;
}

HANDLE handle_of(const NativeFile& file) { return reinterpret_cast<HANDLE>(file.get()); }

}  // namespace

std::optional<OpenedLog> open_log_for_append(const std::string& base, std::string_view relative, LogBase kind) {
    const bool users_own = kind == LogBase::Home;
    const auto parts = components(wide(relative));
    if (parts.empty()) return std::nullopt;
    for (const auto& part : parts) {
        if (part == L"." || part == L"..") return std::nullopt;  // stay below the base
    }
    std::wstring path = on_current_drive(wide(base));
    if (users_own) {
        // The user's own HOME may be missing; made from the top like any folder.
        for (std::size_t at = 1; at < path.size(); ++at) {
            if (is_separator(path[at]) && path[at - 1] != L':') ::CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
        }
    }
    if (!folder_without_link(path, true)) return std::nullopt;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!path.empty() && !is_separator(path.back())) path += L'\\';
        path += parts[i];
        if (!folder_without_link(path, users_own)) return std::nullopt;
    }
    if (!path.empty() && !is_separator(path.back())) path += L'\\';
    path += parts.back();
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
    const HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL | (users_own ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    OpenedLog opened{NativeFile(reinterpret_cast<std::intptr_t>(file)), NativeFile()};
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (!users_own && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
        return std::nullopt;
    }
    return opened;
}

WriteOutcome append_record(const NativeFile& file, std::initializer_list<std::string_view> parts) {
    // No gathering write for ordinary files: the parts are put together first.
    if (parts.size() == 1) return append_record(file, *parts.begin());
    std::string assembled;
    for (const std::string_view part : parts) assembled += part;
    return append_record(file, assembled);
}

WriteOutcome append_record(const NativeFile& file, std::string_view record) {
    WriteOutcome outcome;
    while (outcome.written < record.size()) {
        DWORD written = 0;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(record.size() - outcome.written, 1u << 30));
        if (!::WriteFile(handle_of(file), record.data() + outcome.written, size, &written, nullptr)) {
            outcome.error = static_cast<int>(::GetLastError());
            break;
        }
        if (written == 0) {
            outcome.error = ERROR_WRITE_FAULT;
            break;
        }
        outcome.written += written;
    }
    return outcome;
}

std::string write_error_text(int error) { return std::system_category().message(error); }

NativeFile open_scratch_file(const NativeFile&) { return open_temporary_file(); }

std::ptrdiff_t read_at(const NativeFile& file, std::uint64_t offset, std::span<char> buffer) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (!::ReadFile(handle_of(file), buffer.data(), size, &read, &at)) {
        return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return static_cast<std::ptrdiff_t>(read);
}

void cut_file(const NativeFile& file, std::uint64_t size) {
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    ::SetFilePointerEx(handle_of(file), end, nullptr, FILE_BEGIN);
    ::SetEndOfFile(handle_of(file));
}

std::optional<std::string> make_private_folder(const std::string& parent, std::string_view prefix) {
    std::random_device random;
    std::string folder = parent;
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    folder += '\\';
    folder += prefix;
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = folder;
        for (int i = 0; i < 12; ++i) name += letters[random() % (sizeof letters - 1)];
        // Fails when the name exists: nobody's folder is ever taken over.
        if (::CreateDirectoryW(wide(name).c_str(), nullptr)) return name;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return std::nullopt;
    }
    return std::nullopt;
}

void remove_folder(const std::string& path) { ::RemoveDirectoryW(wide(path).c_str()); }

}  // namespace orvanta::platform
