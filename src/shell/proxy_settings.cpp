/*
 * Turns the user's proxy configuration, read from GNOME's settings or from environment variables,
 * into one ProxySettings, and derives from it the settings for a web view. Both readers build
 * their result the same way: they collect a default proxy and per-scheme proxies, and set mode
 * Manual and the hosts to ignore once at least one proxy was found. GNOME's answer is tried first,
 * and the environment is consulted when that answer is absent or Direct. The web view step runs on
 * the finished result and adds the loopback hosts to a manual one.
 */
#include "shell/proxy_settings.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace orvanta::shell {

// "localhost" covers its subdomains as well; IPv4-mapped IPv6 addresses
// reach the IPv4 loopback too.
const std::vector<std::string> loopback_hosts{"localhost", "127.0.0.0/8", "::1", "::ffff:127.0.0.0/104"};

namespace {

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Blank text ends here: substr would throw if given npos as its start.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The lower-case variable, else the capitalised one; empty values count as unset.
std::string variable(const EnvironmentLookup& lookup, std::string_view name) {
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // A blank lower-case variable does not hide the other: with http_proxy=" " and
    // HTTP_PROXY="p:3128" the result is "p:3128".
    for (const std::string& candidate : {std::string(name), upper}) {
        if (auto value = lookup(candidate.c_str())) {
            auto text = trimmed(*value);
            if (!text.empty()) return text;
        }
    }
    return {};
}

// Tools accept "proxy.example:3128" without a scheme and mean HTTP.
std::string proxy_uri(std::string text) {
    if (text.find("://") == std::string::npos) text = "http://" + text;
    return text;
}

std::vector<std::string> comma_separated(std::string_view text) {
    std::vector<std::string> items;
    while (!text.empty()) {
        const auto comma = text.find(',');
        auto item = trimmed(text.substr(0, comma));
        if (!item.empty()) items.push_back(std::move(item));
        // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
        // loop would never end. "a, ,b" gives "a" and "b".
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return items;
}

bool has_proxy(const ProxySettings& settings) {
    return !settings.default_proxy.empty() || !settings.scheme_proxies.empty();
}

std::string endpoint_uri(const GnomeProxySettings::Endpoint& endpoint, std::string_view scheme,
                         std::string_view credentials = {}) {
    std::string uri(scheme);
    uri += "://";
    if (!credentials.empty()) uri.append(credentials).append("@");
    // An IPv6 address needs brackets before the port.
    if (endpoint.host.find(':') != std::string::npos) uri += "[" + endpoint.host + "]";
    else uri += endpoint.host;
    return uri + ":" + std::to_string(endpoint.port);
}

bool is_set(const GnomeProxySettings::Endpoint& endpoint) { return !endpoint.host.empty() && endpoint.port > 0; }

// RFC 3986 userinfo: everything but unreserved characters is percent-encoded.
std::string percent_encoded(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    // Read as unsigned so that bytes from 0x80 up give an index of 8 to 15 below, not a negative
    // one. "@" (0x40) becomes "%40".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += digits[c >> 4];
            encoded += digits[c & 0xF];
        }
    }
    return encoded;
}

}  // namespace

ProxySettings proxy_settings_from_environment(const EnvironmentLookup& lookup) {
    ProxySettings settings;
    const auto no_proxy = comma_separated(variable(lookup, "no_proxy"));
    // "*" in no_proxy: no host uses a proxy.
    if (std::find(no_proxy.begin(), no_proxy.end(), "*") != no_proxy.end()) return settings;

    if (auto all = variable(lookup, "all_proxy"); !all.empty()) settings.default_proxy = proxy_uri(all);
    for (const char* scheme : {"http", "https", "ftp"}) {
        if (auto proxy = variable(lookup, std::string(scheme) + "_proxy"); !proxy.empty())
            settings.scheme_proxies.emplace_back(scheme, proxy_uri(proxy));
    }
    // Exceptions without a proxy do not make the settings manual, so a lone no_proxy is dropped
    // here.
    if (!has_proxy(settings)) return settings;
    settings.mode = ProxySettings::Mode::Manual;
    settings.ignore_hosts = no_proxy;
    return settings;
}

ProxySettings proxy_settings_from_gnome(const GnomeProxySettings& gnome) {
    ProxySettings settings;
    if (gnome.mode == "auto") {
        settings.mode = ProxySettings::Mode::Automatic;
        settings.ignore_hosts = gnome.ignore_hosts;
        return settings;
    }
    if (gnome.mode != "manual") return settings;

    // As GLib's own GNOME resolver does: the SOCKS proxy, if any, for every
    // scheme without one of its own; HTTP and HTTPS proxies are both spoken
    // to in HTTP (CONNECT for HTTPS).
    if (is_set(gnome.socks)) settings.default_proxy = endpoint_uri(gnome.socks, "socks");
    if (is_set(gnome.http)) {
        std::string credentials;
        // User and password are encoded apart, so the colon between them stays the one separator:
        // "a:b" and "p@s" give "a%3Ab:p%40s".
        if (gnome.http_authentication && !gnome.http_user.empty())
            credentials = percent_encoded(gnome.http_user) + ":" + percent_encoded(gnome.http_password);
        settings.scheme_proxies.emplace_back("http", endpoint_uri(gnome.http, "http", credentials));
    }
    if (is_set(gnome.https)) settings.scheme_proxies.emplace_back("https", endpoint_uri(gnome.https, "http"));
    if (is_set(gnome.ftp)) settings.scheme_proxies.emplace_back("ftp", endpoint_uri(gnome.ftp, "http"));
    if (!has_proxy(settings)) return settings;
    settings.mode = ProxySettings::Mode::Manual;
    settings.ignore_hosts = gnome.ignore_hosts;
    return settings;
}

ProxySettings user_proxy_settings(const std::optional<GnomeProxySettings>& gnome, const EnvironmentLookup& lookup) {
    if (gnome) {
        auto desktop = proxy_settings_from_gnome(*gnome);
        // Automatic counts as an answer too and keeps the environment out.
        if (desktop.mode != ProxySettings::Mode::Direct) return desktop;
    }
    return proxy_settings_from_environment(lookup);
}

ProxySettings web_view_proxy_settings(ProxySettings user) {
    // An automatic configuration is not passed on: the web view then gets default settings.
    if (user.mode != ProxySettings::Mode::Manual) return {};
    for (const auto& host : loopback_hosts) {
        if (std::find(user.ignore_hosts.begin(), user.ignore_hosts.end(), host) == user.ignore_hosts.end())
            user.ignore_hosts.push_back(host);
    }
    return user;
}

}  // namespace orvanta::shell
