/*
 * Creates a scratch file under a random name in the temporary folder and writes bytes at chosen
 * offsets in it. open_temporary_file() hands back the open handle, which write_at() then takes;
 * the path is not kept. On failure the caller gets a default-constructed NativeFile or false.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <random>
#include <string>

#include "platform/temporary_file.hpp"

namespace orvanta::platform {

NativeFile open_temporary_file() {
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH) return {};
    std::random_device random;
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring path(folder, length);
        path += L"orvanta-";
        for (int i = 0; i < 16; ++i) path += digits[random() % 16];
        path += L".tmp";
        // No sharing, so nobody else opens it; deleted when its last handle
        // closes, also when the process is ended by force.
        const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file != INVALID_HANDLE_VALUE) return NativeFile(reinterpret_cast<std::intptr_t>(file));
        // Only a name collision leads to another random name; other errors would repeat.
        if (::GetLastError() != ERROR_FILE_EXISTS) return {};
    }
    return {};
}

bool write_at(const NativeFile& file, std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        // The offset travels with each write, split into two halves: 0x100000005 gives Offset 5
        // and OffsetHigh 1. After a partial write the loop goes on behind the bytes written.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD written = 0;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(reinterpret_cast<HANDLE>(file.get()), bytes.data(), size, &written, &at) || written == 0)
            return false;
        bytes.remove_prefix(written);
        offset += written;
    }
    return true;
}

}  // namespace orvanta::platform
