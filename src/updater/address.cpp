// Addresses are judged here, before any transfer and the same way on every
// system, rather than by whichever network library a platform fetches with.
#include "updater/transport.hpp"

#include <algorithm>
#include <cctype>

// Boost.URL's sources are built into orvanta_config (app_settings.cpp).
#include <boost/url/parse.hpp>

namespace orvanta::updater::transport {
namespace {

Error transport_error(std::string reason) { return {ErrorKind::Transport, std::move(reason)}; }

}  // namespace

Result<> check_https_address(std::string_view url, std::string_view what) {
    const std::string text(url);
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return transport_error("the address of " + std::string(what) + " is not a valid address: " + text);
    // Schemes are case-insensitive; they are named the usual way, in lower case.
    std::string scheme(parsed->scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (scheme != "https") {
        return transport_error(scheme + ":// addresses are refused, only https:// is accepted: " + text);
    }
    if (parsed->encoded_host().empty()) {
        return transport_error("the address of " + std::string(what) + " has no host: " + text);
    }
    if (!parsed->encoded_user().empty() || !parsed->encoded_password().empty()) {
        return transport_error("the address of " + std::string(what) + " carries credentials, which is refused");
    }
    return {};
}

std::optional<std::string> file_name_of(std::string_view url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    const std::string path = parsed->path();  // decoded
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace orvanta::updater::transport
