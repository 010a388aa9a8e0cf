// The compiled-in configuration of Orvanta: identity, the one window, security,
// packaging and facility settings. Built once at start-up, read-only afterwards.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/grant_table.hpp"
#include "config/packaged_content.hpp"

namespace orvanta::config {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;  // after "-", empty when absent
    std::string build;        // after "+", empty when absent

    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Parses "MAJOR.MINOR.PATCH[-pre][+build]" strictly (no leading zeros, no
// missing parts). Returns nothing when the text is not a semantic version.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence of two versions: major, minor and patch numerically, then a
// pre-release ranks below its release and pre-release identifiers compare one
// by one (numbers numerically and below words). Build metadata is ignored, so
// versions that differ only there are equivalent.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// Values the shell reads when it creates a window. Options that only matter on
// other platforms are kept so that every backend reads the same record.
struct WindowSettings {
    std::string label;
    bool create_at_start = true;
    std::string start_page;  // relative to the packaged content's root
    std::string title;
    Size inner_size;
    std::optional<Size> min_inner_size;
    std::optional<Size> max_inner_size;
    bool centered = false;
    bool visible = true;
    bool focused = true;
    bool focusable = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool maximized = false;
    bool fullscreen = false;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool drag_and_drop = true;
    bool use_https_scheme = false;
    bool zoom_hotkeys = false;
    bool browser_extensions = false;
    bool incognito = false;
    bool javascript = true;
    bool autofill = true;
};

struct SecuritySettings {
    std::optional<std::string> content_security_policy;      // none
    std::optional<std::string> dev_content_security_policy;  // none
    bool freeze_prototype = false;
    bool dangerous_disable_csp_modification = false;
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_protocol_scope;
    bool bridge_isolation = false;
    std::vector<std::pair<std::string, std::string>> extra_headers;  // none
    std::vector<std::string> capabilities;                           // permission sets in force
    bool global_script_interface = true;
};

struct PackagingSettings {
    bool active = true;
    std::string targets;  // "all"
    bool create_updater_artifacts = false;
    std::vector<std::string> icons;
    std::vector<std::string> external_binaries;
    std::string webview_install_mode;  // what a Windows installer does without a web view
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string description;
    std::string package_name;
    std::string authors;
};

// 32 x 32 pixels, 8-bit RGBA, rows top to bottom.
struct WindowIcon {
    static constexpr int width = 32;
    static constexpr int height = 32;
    const std::uint8_t* rgba = nullptr;
    std::size_t size = 0;  // width * height * 4 when present
};

struct AppSettings {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::optional<std::string> main_binary_name;
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    bool macos_private_api = true;
    bool gtk_application_id = false;  // the identifier is not registered as GTK's application id
    std::string frontend_dist;        // packaged content folder, relative to the source configuration
    std::string dev_url;              // parsed and checked when the settings are built
    PackagingSettings packaging;
    nlohmann::json facilities;  // facility name -> settings; holds "updater" only
};

// Everything the application is built from.
struct AppContext {
    AppSettings settings;
    PackageInfo package_info;
    WindowIcon window_icon;
    const PackagedContent* packaged_content = nullptr;
    GrantTable grants;  // resolved from the permission sets in force
    // Test builds only: the one certificate authority update downloads trust,
    // in place of the system's. The product never sets it.
    std::optional<std::string> update_test_authority;
};

// Builds the compiled-in context. Throws when a compiled-in text does not
// parse (the version or the development URL); the caller treats that as fatal.
AppContext build_app_settings();

}  // namespace orvanta::config
