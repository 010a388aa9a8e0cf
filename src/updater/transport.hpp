// HTTPS transfers, bounded in every direction: https:// only (also for
// redirects, of which there may be at most 3), the certificate and host name
// verified, a connect, stall and total time limit and a size limit.
//
// The addresses are checked the same way everywhere (address.cpp); the
// transfers are each system's own: libcurl on Linux (transport_curl.cpp),
// WinHTTP on Windows (platform/win32/transport_winhttp.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "updater/updater.hpp"

namespace orvanta::updater::transport {

inline constexpr long max_redirects = 3;

struct Limits {
    std::string_view what;  // "the manifest", "the download": how messages name the transfer
    std::uint64_t max_bytes = 0;
    std::chrono::seconds total{};
    std::chrono::seconds connect{};
    std::chrono::seconds stall{};
    std::optional<std::filesystem::path> test_authority;
};

// Refuses an address that is not an absolute https:// address with a host and
// without credentials, before anything is fetched from it.
Result<> check_https_address(std::string_view url, std::string_view what);

// The last part of the address's path, decoded; nothing when there is none.
std::optional<std::string> file_name_of(std::string_view url);

Result<std::string> fetch_text(const std::string& url, const Limits& limits, std::stop_token stop);

// Appends the body to file (a new, empty file); the caller closes it.
Result<> fetch_to_file(const std::string& url, std::FILE* file, const Limits& limits, const Progress& progress,
                       std::stop_token stop);

}  // namespace orvanta::updater::transport
