// HTTPS transfers, bounded in every direction: https:// only (also for
// redirects, of which there may be at most 3), the certificate and host name
// verified, a connect, stall and total time limit and a size limit.
//
// The addresses are checked the same way everywhere (address.cpp), and what a
// transfer delivers to is shared (transport.cpp); the transfers are each
// system's own: libcurl on Linux (transport_curl.cpp), WinHTTP on Windows
// (platform/win32/transport_winhttp.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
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

// What a transfer hands the body to and how far it has got, the same on every
// system; each system's transfer keeps its own state beside it.
struct Delivery {
    std::function<bool(const char*, std::size_t)> sink;  // false: could not store
    std::uint64_t max_bytes = 0;
    std::uint64_t received = 0;
    const Progress* progress = nullptr;
    std::stop_token stop;
    std::chrono::steady_clock::time_point last_report{};

    // Tells the listener how far the transfer has got: at most every 100 ms,
    // and always at the end.
    void report(bool final, std::optional<std::uint64_t> total);
};

// One transfer of `url` into `delivery`: each system's own (libcurl on Linux,
// WinHTTP on Windows). fetch_text and fetch_to_file are made of it.
Result<> transfer(const std::string& url, const Limits& limits, Delivery delivery);

// "64 KiB", "1 GiB", "300 bytes": a limit as messages name it.
std::string size_text(std::uint64_t bytes);

Result<std::string> fetch_text(const std::string& url, const Limits& limits, std::stop_token stop);

// Appends the body to file (a new, empty file); the caller closes it.
Result<> fetch_to_file(const std::string& url, std::FILE* file, const Limits& limits, const Progress& progress,
                       std::stop_token stop);

}  // namespace orvanta::updater::transport
