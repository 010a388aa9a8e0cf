// The operating system's services on Windows: known folders, the module's
// own file name, exclusive creation, file mappings and threads with a chosen
// stack reservation.
#include "platform/system.hpp"

#include <windows.h>

#include <io.h>
#include <knownfolders.h>
#include <objbase.h>
#include <process.h>
#include <shlobj.h>

#include <cwchar>
#include <random>
#include <string>
#include <vector>

namespace orvanta::platform {
namespace {

namespace fs = std::filesystem;

// The error code belongs to the calling thread and the next API call may overwrite it, so this has
// to run straight after the call that failed.
std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

std::string utf8(const fs::path& path) {
    // In C++20 char8_t is a type of its own, so the bytes are copied unchanged into a plain
    // std::string.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::optional<std::string> known_folder(const KNOWNFOLDERID& id) {
    // The shell allocates this string and the caller frees it with CoTaskMemFree, after a failure
    // too, where it is null and freeing does nothing. The result therefore holds a copy.
    PWSTR path = nullptr;
    const HRESULT found = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<std::string> result;
    if (SUCCEEDED(found) && path) result = utf8(fs::path(path));
    ::CoTaskMemFree(path);
    return result;
}

// CreateFileW reports failure as INVALID_HANDLE_VALUE, which is not null, so unique_ptr would pass
// it to the deleter; the test keeps it away from CloseHandle.
struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

}  // namespace

// Falls back to the root of drive C when Windows names no profile folder, so the caller gets a
// path either way.
std::string home_folder() {
    if (auto profile = known_folder(FOLDERID_Profile)) return *profile;
    return "C:\\";
}

std::optional<std::string> base_folder(BaseFolder folder) {
    switch (folder) {
    case BaseFolder::Config:
    case BaseFolder::Data: return known_folder(FOLDERID_RoamingAppData);
    case BaseFolder::LocalData:
    case BaseFolder::Cache: return known_folder(FOLDERID_LocalAppData);
    case BaseFolder::Executable:
    case BaseFolder::Font:
    case BaseFolder::Runtime:
        // Windows keeps no per-user folder of these kinds.
        return std::nullopt;
    case BaseFolder::Temp: {
        wchar_t path[MAX_PATH + 1] = {};
        const DWORD length = ::GetTempPathW(MAX_PATH + 1, path);
        // On success the length leaves out the terminator, so 260 is the most that fits the 261
        // characters here; a larger value is the size needed and means nothing usable was written.
        if (length == 0 || length > MAX_PATH) return std::nullopt;
        return utf8(fs::path(path).parent_path());
    }
    }
    return std::nullopt;
}

std::optional<std::string> environment_variable(std::string_view name) {
    // Going through fs::path turns the UTF-8 name into the UTF-16 the W function takes.
    const std::wstring wide_name = fs::path(std::u8string(name.begin(), name.end())).native();
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        // A value that fits returns its length without the terminator, one that doesn't returns
        // the size needed with it. A value of 300 characters returns 301, the buffer grows to 301,
        // and the second pass returns 300. Looping also covers a value that grows between two
        // calls.
        const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (size == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        if (size < value.size()) {
            value.resize(size);
            break;
        }
        value.resize(size);  // too small: size is what it takes
    }
    // A variable that is set but empty gives an empty string, not nullopt. It is answered here
    // because WideCharToMultiByte fails on a length of zero.
    if (value.empty()) return std::string();
    const int bytes = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()),
                                            nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::nullopt;  // an unpaired surrogate
    std::string text(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()), text.data(),
                          bytes, nullptr, nullptr);
    return text;
}

std::string_view build_target() {
#if defined(__x86_64__) || defined(_M_X64)
    return "windows-x86_64";
#else
    return "unknown";
#endif
}

SystemResult<fs::path> own_executable() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return last_error();
        // A truncated name fills the buffer and returns its full size, so only a smaller length
        // proves the name is whole. The buffer goes from 260 to 520 to 1040 characters until it
        // is.
        if (length < buffer.size()) return fs::path(std::wstring(buffer.data(), length));
        buffer.resize(buffer.size() * 2);  // truncated: try a longer buffer
    }
}

SystemResult<fs::path> make_private_folder(const fs::path& parent, std::string_view prefix) {
    // A new folder inherits the access rules of its parent; the folders this
    // is used in (the user's temporary folder, the installation's parent) are
    // the user's own.
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    // The bounds are inclusive: 62 letters and digits plus the terminator make 63, so the last
    // index is 61 and the terminator is never picked.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(prefix);
        for (int i = 0; i < 6; ++i) name += letters[pick(random)];
        const fs::path folder = parent / name;
        if (::CreateDirectoryW(folder.c_str(), nullptr)) return folder;
        // Only a name already taken is worth another try; a missing parent or denied access would
        // fail the same way each time.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return last_error();
    }
    return std::make_error_code(std::errc::file_exists);
}

SystemResult<OwnedFile> create_private_file(const fs::path& path) {
    // CREATE_NEW refuses anything already there, links included.
    OwnedHandle handle(
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE) {
        handle.release();
        return last_error();
    }
    // On success the descriptor takes over the handle, and on failure the OwnedHandle still closes
    // it. Releasing it only after the test keeps exactly one owner, and from then on _close or
    // fclose closes both.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), 0);
    if (fd < 0) return std::make_error_code(std::errc::too_many_files_open);
    handle.release();  // the descriptor owns it now
    std::FILE* file = ::_fdopen(fd, "wb");
    if (!file) {
        ::_close(fd);
        return std::make_error_code(std::errc::too_many_files_open);
    }
    return OwnedFile(file);
}

std::error_code close_file(OwnedFile file) {
    // fclose writes out what is still buffered, so a full disk may show only here. It ends the
    // stream even when it fails, hence release() first, so that the owner doesn't close it again.
    if (std::fclose(file.release()) != 0) return {errno, std::generic_category()};
    return {};
}

std::error_code with_file_bytes(const fs::path& path, const std::function<void(std::span<const std::uint8_t>)>& use) {
    OwnedHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        file.release();
        return last_error();
    }
    // A path can also name a device or a pipe, which has no fixed size to map.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) return std::make_error_code(std::errc::invalid_argument);
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) return last_error();
    if (size.QuadPart == 0) {
        use({});  // an empty file cannot be mapped
        return {};
    }
    const OwnedHandle mapping(::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping) return last_error();
    const void* data = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
    if (!data) return last_error();
    // Declared last, so the view is unmapped before the mapping and the file are closed, also when
    // use throws. The span is valid only during that call.
    struct Unmap {
        const void* data;
        ~Unmap() { ::UnmapViewOfFile(data); }
    } unmap{data};
    use({static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size.QuadPart)});
    return {};
}

std::error_code exchange_paths(const fs::path&, const fs::path&) {
    // Windows has no exchange of two names; callers fall back to renames.
    return std::make_error_code(std::errc::not_supported);
}

namespace {

// Lives on the stack of run_on_dedicated_thread(), which waits for the thread to end before it
// reads failed, so the flag needs no lock.
struct ThreadJob {
    const std::function<void()>* fn;
    bool failed = false;
};

unsigned __stdcall run_job(void* argument) {
    auto* job = static_cast<ThreadJob*>(argument);
    // An exception leaving a thread's entry function would end the whole process, so it is turned
    // into a flag for the waiting caller.
    try {
        (*job->fn)();
    } catch (...) {
        job->failed = true;
    }
    return 0;
}

}  // namespace

DedicatedThreadOutcome run_on_dedicated_thread(const char*, std::size_t stack_bytes, const std::function<void()>& fn) {
    // The name is for debuggers on Linux; Windows threads go unnamed here.
    ThreadJob job{&fn};
    // Without the flag the size would be the memory committed at the start, not the address space
    // reserved. Unlike _beginthread, this function leaves the handle for the caller to close, so
    // it can be waited on.
    const auto thread = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), run_job, &job,
                                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == 0) return DedicatedThreadOutcome::CouldNotCreate;
    const OwnedHandle handle(reinterpret_cast<HANDLE>(thread));
    ::WaitForSingleObject(handle.get(), INFINITE);
    return job.failed ? DedicatedThreadOutcome::Failed : DedicatedThreadOutcome::Finished;
}

}  // namespace orvanta::platform
