// Addresses are read with Boost.URL (compiled into orvanta_config) rather
// than libcurl's parser, so the settings check at start-up works without the
// network library.
#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "updater/transport.hpp"

namespace orvanta::updater::transport {
namespace {

// Both public functions parse the text as an absolute URI and judge its parts. check_https_address
// reports the first test that fails as a Transport error, while file_name_of answers with no value
// when the address yields no name.
Error transport_error(std::string reason) { return {ErrorKind::Transport, std::move(reason)}; }

std::string lowercase(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

Result<> check_https_address(std::string_view url, std::string_view what) {
    const std::string text(url);
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return transport_error("the address of " + std::string(what) + " is not a valid address: " + text);
    const std::string scheme = lowercase(std::string(parsed->scheme()));
    if (scheme != "https") {
        return transport_error(scheme + ":// addresses are refused, only https:// is accepted: " + text);
    }
    if (parsed->encoded_host().empty()) {
        return transport_error("the address of " + std::string(what) + " has no host: " + text);
    }
    if (!parsed->encoded_user().empty() || !parsed->encoded_password().empty()) {
        // Leaves the address out, since quoting it would copy the credentials into the error text.
        return transport_error("the address of " + std::string(what) + " carries credentials, which is refused");
    }
    return {};
}

std::optional<std::string> file_name_of(std::string_view url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    // "." and ".." resolved first, as a server would.
    boost::urls::url normal(*parsed);
    normal.normalize_path();
    // path() also decodes percent escapes, so the split below sees an encoded slash too:
    // "/a%2Fb.zip" gives "b.zip".
    const std::string path = normal.path();
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path that is empty or ends in a slash, such as "/files/", names no file.
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace orvanta::updater::transport
