// Which proxies the web view uses: the user's own, except for loopback.
//
// The server's interface is served on 127.0.0.1 and must reach the window
// straight from the server. A proxy in between would see every page and
// every form the user fills in, could answer in the server's place, and in
// the best case answers with an error page of its own because it cannot
// reach our loopback address at all. So loopback always goes direct, while
// everything else a page loads keeps going through the proxies the user has
// set up (environment variables, or the GNOME desktop's settings).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::shell {

struct ProxySettings {
    enum class Mode {
        Direct,     // no proxy at all
        Manual,     // the proxies below
        Automatic,  // a proxy auto-configuration script decides (GNOME "auto")
    };
    Mode mode = Mode::Direct;
    // For every scheme that has no proxy of its own below; empty: direct.
    std::string default_proxy;
    // (scheme, proxy URI), e.g. ("http", "http://proxy.example:3128").
    std::vector<std::pair<std::string, std::string>> scheme_proxies;
    // Hosts reached directly, in GLib's notation: "example.com" (and its
    // subdomains), an address, an address range "10.0.0.0/8", "host:port".
    std::vector<std::string> ignore_hosts;

    bool operator==(const ProxySettings&) const = default;
};

// Loopback in every form a URL can name it.
extern const std::vector<std::string> loopback_hosts;

// The proxies named by http_proxy, https_proxy, ftp_proxy, all_proxy and
// no_proxy, each also read in capitals when the lower-case one is unset.
// `lookup` reads one environment variable; the environment is never changed.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
ProxySettings proxy_settings_from_environment(const EnvironmentLookup& lookup);

// The GNOME desktop's proxy settings (org.gnome.system.proxy), as read.
struct GnomeProxySettings {
    struct Endpoint {
        std::string host;
        int port = 0;
    };
    std::string mode;  // "none", "manual" or "auto"
    Endpoint http, https, ftp, socks;
    bool http_authentication = false;
    std::string http_user, http_password;
    std::vector<std::string> ignore_hosts;
};
ProxySettings proxy_settings_from_gnome(const GnomeProxySettings& gnome);

// The user's proxies: the desktop's when it is GNOME and names a proxy
// (manual or automatic), otherwise the environment's.
ProxySettings user_proxy_settings(const std::optional<GnomeProxySettings>& gnome, const EnvironmentLookup& lookup);

// What the web view gets: `user` with loopback always direct. An automatic
// configuration cannot be given to the web view with exceptions, and the
// script might send loopback to a proxy, so it becomes Direct.
ProxySettings web_view_proxy_settings(ProxySettings user);

}  // namespace orvanta::shell
