#include <gtest/gtest.h>

#include <map>
#include <string>

#include "shell/proxy_settings.hpp"

using namespace orvanta::shell;
using Mode = ProxySettings::Mode;

namespace {

EnvironmentLookup environment(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
        auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
}

ProxySettings manual(std::string default_proxy, std::vector<std::pair<std::string, std::string>> schemes,
                     std::vector<std::string> ignore_hosts) {
    return {Mode::Manual, std::move(default_proxy), std::move(schemes), std::move(ignore_hosts)};
}

}  // namespace

TEST(ProxySettings, ReadsTheEnvironmentLowerCaseFirst) {
    const auto settings = proxy_settings_from_environment(environment({
        {"http_proxy", "http://lower:3128"},
        {"HTTP_PROXY", "http://upper:3128"},
        {"HTTPS_PROXY", "secure:8443"},
        {"ALL_PROXY", "socks5://socks:1080"},
        {"no_proxy", " intranet.example, .corp.example ,10.0.0.0/8,"},
    }));
    EXPECT_EQ(settings, manual("socks5://socks:1080", {{"http", "http://lower:3128"}, {"https", "http://secure:8443"}},
                               {"intranet.example", ".corp.example", "10.0.0.0/8"}));
}

TEST(ProxySettings, NoProxyInTheEnvironmentMeansDirect) {
    for (const auto& variables : std::vector<std::map<std::string, std::string>>{
             {}, {{"http_proxy", ""}}, {{"no_proxy", "example.com"}}, {{"http_proxy", "p:1"}, {"NO_PROXY", "*"}}})
        EXPECT_EQ(proxy_settings_from_environment(environment(variables)).mode, Mode::Direct);
}

TEST(ProxySettings, ReadsGnomeManualSettings) {
    GnomeProxySettings gnome;
    gnome.mode = "manual";
    gnome.http = {"proxy.example", 3128};
    gnome.https = {"::1", 8443};
    gnome.socks = {"socks.example", 1080};
    gnome.http_authentication = true;
    gnome.http_user = "me";
    gnome.http_password = "p@ss:word";
    gnome.ignore_hosts = {"intranet.example"};
    EXPECT_EQ(proxy_settings_from_gnome(gnome),
              manual("socks://socks.example:1080",
                     {{"http", "http://me:p%40ss%3Aword@proxy.example:3128"}, {"https", "http://[::1]:8443"}},
                     {"intranet.example"}));

    gnome.mode = "none";
    EXPECT_EQ(proxy_settings_from_gnome(gnome).mode, Mode::Direct);
    gnome.mode = "auto";
    EXPECT_EQ(proxy_settings_from_gnome(gnome).mode, Mode::Automatic);
}

TEST(ProxySettings, GnomeWinsOverTheEnvironmentOnlyWhenItNamesAProxy) {
    const auto env = environment({{"http_proxy", "http://from-env:3128"}});
    GnomeProxySettings gnome;
    gnome.mode = "manual";
    gnome.http = {"from-gnome", 8080};
    EXPECT_EQ(user_proxy_settings(gnome, env).scheme_proxies.at(0).second, "http://from-gnome:8080");
    gnome.mode = "none";
    EXPECT_EQ(user_proxy_settings(gnome, env).scheme_proxies.at(0).second, "http://from-env:3128");
    EXPECT_EQ(user_proxy_settings(std::nullopt, env).scheme_proxies.at(0).second, "http://from-env:3128");
}

TEST(ProxySettings, TheWebViewAlwaysReachesLoopbackDirectly) {
    const auto user = manual("", {{"http", "http://proxy:3128"}}, {"intranet.example", "localhost"});
    const auto web_view = web_view_proxy_settings(user);
    EXPECT_EQ(web_view.mode, Mode::Manual);
    EXPECT_EQ(web_view.scheme_proxies, user.scheme_proxies) << "everything else keeps the user's proxy";
    EXPECT_EQ(web_view.ignore_hosts, (std::vector<std::string>{"intranet.example", "localhost", "127.0.0.0/8", "::1",
                                                               "::ffff:127.0.0.0/104"}));
}

TEST(ProxySettings, AnAutomaticConfigurationBecomesDirectInTheWebView) {
    ProxySettings automatic;
    automatic.mode = Mode::Automatic;
    EXPECT_EQ(web_view_proxy_settings(automatic), ProxySettings{});
    EXPECT_EQ(web_view_proxy_settings(ProxySettings{}), ProxySettings{});
}
