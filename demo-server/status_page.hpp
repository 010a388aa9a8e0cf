// The single page the bundled server shows inside the app's window.
#pragma once

#include <cstdint>
#include <string>

namespace orvanta::demo {

struct Status {
    long pid = 0;
    std::int64_t uptime_ms = 0;
    std::uint64_t requests = 0;
    std::uint64_t connections = 0;
};

// Self-contained HTML (inline style and script, nothing fetched from
// elsewhere); the figures are filled in so the page is right before its
// script first runs.
std::string render_status_page(const Status& status, const std::string& version);

// Body of /api/status, which the page polls every second.
std::string render_status_json(const Status& status, const std::string& version);

}  // namespace orvanta::demo
