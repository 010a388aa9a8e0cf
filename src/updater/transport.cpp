/*
 * Holds what transfers share whatever library carries them. fetch_text and fetch_to_file each wrap
 * their destination in a Delivery, as a sink that takes the body piece by piece, and give it to
 * transfer along with the size limit and stop token.
 */
#include "updater/transport.hpp"

#include <utility>

namespace orvanta::updater::transport {

void Delivery::report(bool final, std::optional<std::uint64_t> total) {
    // fetch_text sets no listener, and fetch_to_file may be given an empty function. Both are
    // skipped here.
    if (!progress || !*progress) return;
    const auto now = std::chrono::steady_clock::now();
    if (!final && now - last_report < std::chrono::milliseconds(100)) return;
    last_report = now;
    (*progress)(received, total);
}

std::string size_text(std::uint64_t bytes) {
    // A unit is used only for exact multiples, so no limit is rounded: 1536 stays "1536 bytes" and
    // 2 MiB reads "2048 KiB".
    if (bytes >= (std::uint64_t{1} << 30) && bytes % (std::uint64_t{1} << 30) == 0) {
        return std::to_string(bytes >> 30) + " GiB";
    }
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

Result<std::string> fetch_text(const std::string& url, const Limits& limits, std::stop_token stop) {
    std::string body;
    Delivery delivery;
    delivery.sink = [&body](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
    };
    delivery.max_bytes = limits.max_bytes;
    delivery.stop = std::move(stop);
    if (auto done = transfer(url, limits, std::move(delivery)); !done) return done.error();
    return body;
}

Result<> fetch_to_file(const std::string& url, std::FILE* file, const Limits& limits, const Progress& progress,
                       std::stop_token stop) {
    Delivery delivery;
    // A short write returns false, which the transfer takes as a failure to store.
    delivery.sink = [file](const char* data, std::size_t size) { return std::fwrite(data, 1, size, file) == size; };
    delivery.max_bytes = limits.max_bytes;
    delivery.progress = &progress;
    delivery.stop = std::move(stop);
    return transfer(url, limits, std::move(delivery));
}

}  // namespace orvanta::updater::transport
