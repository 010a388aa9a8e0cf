// The transport of a build that has none yet (Windows, until its WinHTTP
// transport exists): every transfer fails at once with a reason, so checking
// for updates says why it can't rather than pretending there is nothing new.
#include "updater/transport.hpp"

namespace orvanta::updater::transport {
namespace {

Error unavailable(const Limits& limits) {
    return {ErrorKind::Transport,
            std::string(limits.what) + " can't be fetched: this build of Orvanta has no network transport for updates"};
}

}  // namespace

Result<std::string> fetch_text(const std::string&, const Limits& limits, std::stop_token) {
    return unavailable(limits);
}

Result<> fetch_to_file(const std::string&, std::FILE*, const Limits& limits, const Progress&, std::stop_token) {
    return unavailable(limits);
}

}  // namespace orvanta::updater::transport
