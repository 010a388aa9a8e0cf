/*
 * Assembles the application's whole configuration from compiled-in values. The version and
 * development URL are checked on the way, so a bad one stops the build of the context with an
 * exception instead of surfacing later. The settings are filled first, then the package record,
 * the borrowed icon and content, and finally the grants.
 */
#include "config/app_settings.hpp"

#include <stdexcept>

#include <boost/url/parse.hpp>

#include "config/tools/embedded.hpp"

#ifndef ORVANTA_PRODUCT_VERSION
#error "the build defines ORVANTA_PRODUCT_VERSION from the project's version"
#endif

namespace orvanta::config {
namespace {

constexpr std::string_view product_version = ORVANTA_PRODUCT_VERSION;
constexpr std::string_view dev_url = "http://127.0.0.1:4890/";
constexpr std::string_view updater_endpoint = "https://releases.orvanta.app/desktop/latest/latest.json";

SemanticVersion checked_version(std::string_view text) {
    auto version = parse_semantic_version(text);
    if (!version) throw std::runtime_error("compiled-in version is not a semantic version: " + std::string(text));
    return *version;
}

// Hands back the text unchanged once it parses. An absolute URI needs a scheme and takes no
// fragment, so "/index.html" would throw.
std::string checked_url(std::string_view text) {
    if (!boost::urls::parse_absolute_uri(text)) {
        throw std::runtime_error("compiled-in development URL does not parse: " + std::string(text));
    }
    return std::string(text);
}

WindowSettings main_window() {
    WindowSettings window;
    // The default grants name the window pattern "main" (grant_table.cpp). Under another label
    // this window's pages would match no grant.
    window.label = "main";
    window.create_at_start = true;
    window.start_page = "splash.html";
    window.title = "Orvanta";
    window.inner_size = {1280, 800};
    window.min_inner_size = Size{900, 600};
    window.max_inner_size = std::nullopt;
    window.centered = false;
    // Hidden until the server is ready (or the user asks for it): the first
    // thing a user normally sees is the server's own interface.
    window.visible = false;
    return window;
}

}  // namespace

AppContext build_app_settings() {
    AppContext context;
    // Parsed before anything is filled in. The parsed form goes to the package record, while the
    // settings keep the text.
    const SemanticVersion version = checked_version(product_version);

    AppSettings& settings = context.settings;
    settings.product_name = "Orvanta";
    settings.version = std::string(product_version);
    settings.identifier = "app.orvanta.desktop";
    settings.main_binary_name = std::nullopt;
    settings.windows = {main_window()};

    // This list is a record only: the grants below come from resolve_default_permissions, which
    // does not read it.
    settings.security.capabilities = {"default"};
    settings.security.global_script_interface = true;

    settings.macos_private_api = true;
    settings.gtk_application_id = false;
    settings.frontend_dist = "../frontend-stub";
    settings.dev_url = checked_url(dev_url);

    PackagingSettings& packaging = settings.packaging;
    packaging.active = true;
    packaging.targets = "all";
    packaging.create_updater_artifacts = false;
    packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.png"};
    packaging.external_binaries = {"binaries/orvanta-server"};
    packaging.webview_install_mode = "download-bootstrapper-silent";

    // The key is stored as text; nothing here decodes it.
    settings.facilities = nlohmann::json::object();
    settings.facilities["updater"] = {
        {"endpoints", nlohmann::json::array({std::string(updater_endpoint)})},
        {"pubkey", std::string(embedded::updater_pubkey)},
    };

    context.package_info = PackageInfo{
        .name = "Orvanta",
        .version = version,
        .description = "Orvanta desktop",
        .package_name = "orvanta",
        .authors = "Orvanta",
    };
    // Points at the embedded pixels without copying them. A full icon is 32 * 32 * 4 = 4096 bytes.
    context.window_icon =
        WindowIcon{.rgba = embedded::window_icon_rgba.data(), .size = embedded::window_icon_rgba.size()};
    // Only the address is kept, so the content must outlive the context.
    context.packaged_content = &packaged_content();
    // "default" is the one permission set in force.
    context.grants = resolve_default_permissions();
    return context;
}

}  // namespace orvanta::config
