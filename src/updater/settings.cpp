// The facility settings, checked without the network, signature or archive
// libraries: the application checks them at every start.
#include "updater/minisign.hpp"
#include "updater/transport.hpp"
#include "updater/updater.hpp"

namespace orvanta::updater {
namespace {

constexpr std::string_view manifest_name = "latest.json";

Error settings_error(std::string reason) {
    return {ErrorKind::Settings, "the updater settings are malformed: " + std::move(reason)};
}

}  // namespace

// Checks the endpoint first and then the key, returning at the first problem, so a Settings value
// is handed out only when both have passed.
Result<Settings> parse_settings(const nlohmann::json& facility_settings) {
    if (!facility_settings.is_object()) return settings_error("expected an object with \"endpoints\" and \"pubkey\"");
    const auto endpoints = facility_settings.find("endpoints");
    // The order matters: the entry must exist before it is dereferenced, and the array must hold
    // one element before front() is called.
    if (endpoints == facility_settings.end() || !endpoints->is_array() || endpoints->size() != 1 ||
        !endpoints->front().is_string()) {
        return settings_error("\"endpoints\" must be an array of exactly one address");
    }
    Settings settings;
    settings.endpoint = endpoints->front().get<std::string>();
    if (auto address = transport::check_https_address(settings.endpoint, "the manifest"); !address) {
        return settings_error(address.error().reason);
    }
    // file_name_of may return nothing, which compares unequal to the name, so an address without a
    // file name is refused here too.
    if (transport::file_name_of(settings.endpoint) != manifest_name) {
        return settings_error("the endpoint must be the address of latest.json: " + settings.endpoint);
    }

    const auto pubkey = facility_settings.find("pubkey");
    if (pubkey == facility_settings.end() || !pubkey->is_string()) {
        return settings_error("\"pubkey\" must be the Base64 text of a minisign public-key file");
    }
    // The key is Base64 twice over. This step recovers the text of the whole public-key file, and
    // parse_public_key then decodes the key line inside it.
    const auto file = minisign::base64_decode(pubkey->get<std::string>());
    if (!file) return settings_error("\"pubkey\" is not Base64 text");
    auto key = minisign::parse_public_key(*file);
    if (!key) return settings_error(key.error().reason);
    settings.public_key = *key;
    return settings;
}

}  // namespace orvanta::updater
