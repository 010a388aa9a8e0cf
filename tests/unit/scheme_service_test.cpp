#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/scheme_service.hpp"
#include "config/grant_table.hpp"

namespace {

using orvanta::config::PackagedContent;
using orvanta::config::PackagedEntry;
using orvanta::shell::Bridge;
using orvanta::shell::BridgeError;
using orvanta::shell::Call;
using orvanta::shell::Json;
using orvanta::shell::Reply;
using orvanta::shell::SchemeRequest;
using orvanta::shell::SchemeResponse;

const orvanta::config::GrantTable& grants() {
    static const auto table = orvanta::config::resolve_default_permissions();
    return table;
}

constexpr const char* packaged_origin = "orvanta://localhost";
constexpr const char* good_body = R"({"page":"p1","args":{}})";

// A bridge whose granted window operations each answer one way, so that every
// kind of answer can be asked for by name.
struct Fixture {
    Bridge bridge{grants(), [](std::string, std::string) { return false; }};
    int body_reads = 0;

    Fixture() {
        bridge.provide("window", "innerSize", [](const Call&, Reply reply) { reply(Json{{"width", 1280}}); });
        bridge.provide("window", "title", [](const Call& call, Reply reply) {
            reply(orvanta::shell::unsupported_here(call.key));
        });
        bridge.provide("window", "theme", [](const Call&, Reply reply) {
            reply(orvanta::shell::failed("the desktop would not say"));
        });
        bridge.provide("window", "show", nullptr);
    }

    SchemeResponse serve(const PackagedContent& content, std::string method, std::string uri, std::string origin,
                         std::string body = good_body) {
        std::optional<SchemeResponse> answer;
        SchemeRequest request{std::move(method), std::move(uri), std::move(origin), "main", "main",
                              [this, body](std::size_t limit) {
                                  ++body_reads;
                                  return body.substr(0, limit + 1);
                              }};
        orvanta::shell::serve_scheme_request(&bridge, content, std::move(request),
                                             [&answer](SchemeResponse response) {
                                                 EXPECT_FALSE(answer) << "answered twice";
                                                 answer = std::move(response);
                                             });
        EXPECT_TRUE(answer) << "not answered";
        return answer.value_or(SchemeResponse{});
    }
    SchemeResponse serve(std::string method, std::string uri, std::string origin, std::string body = good_body) {
        return serve(orvanta::config::packaged_content(), std::move(method), std::move(uri), std::move(origin),
                     std::move(body));
    }
};

std::optional<std::string> header(const SchemeResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers)
        if (key == name) return value;
    return std::nullopt;
}

TEST(SchemeServiceTest, PackagedContentAsPackagedAndNothingElse) {
    const std::string splash = *orvanta::config::decompress(*orvanta::config::packaged_content().find("/splash.html"));
    const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x12, 0x34};
    const PackagedEntry corrupt_entries[] = {{"/broken.html", garbage, "text/html"}};
    const PackagedContent corrupt{corrupt_entries};
    const struct {
        const char* what;
        const PackagedContent& content;
        const char* uri;
        int status;
        const char* content_type;
        std::string body;
    } cases[] = {
        {"hit", orvanta::config::packaged_content(), "orvanta://localhost/splash.html", 200, "text/html", splash},
        {"hit with a query", orvanta::config::packaged_content(), "orvanta://localhost/splash.html?x=1", 200,
         "text/html", splash},
        {"miss", orvanta::config::packaged_content(), "orvanta://localhost/other.html", 404, "text/plain",
         "Not Found"},
        {"the root", orvanta::config::packaged_content(), "orvanta://localhost/", 404, "text/plain", "Not Found"},
        {"another host", orvanta::config::packaged_content(), "orvanta://elsewhere/splash.html", 404, "text/plain",
         "Not Found"},
        {"another scheme", orvanta::config::packaged_content(), "http://localhost/splash.html", 404, "text/plain",
         "Not Found"},
        {"not an address", orvanta::config::packaged_content(), "::", 404, "text/plain", "Not Found"},
        {"corrupt entry", corrupt, "orvanta://localhost/broken.html", 404, "text/plain", "Not Found"},
    };
    for (const auto& c : cases) {
        Fixture f;
        const SchemeResponse response = f.serve(c.content, "GET", c.uri, "");
        EXPECT_EQ(response.status, c.status) << c.what;
        EXPECT_EQ(response.content_type, c.content_type) << c.what;
        EXPECT_EQ(response.body, c.body) << c.what;
        EXPECT_TRUE(response.headers.empty()) << c.what;
    }
}

TEST(SchemeServiceTest, BridgeCallsAnswerWithTheBridgesVerdict) {
    const struct {
        const char* what;
        const char* method;
        const char* uri;
        const char* origin;
        const char* body;
        int status;
        Json answer;
    } cases[] = {
        {"granted", "POST", "orvanta://ipc/window/innerSize", packaged_origin, good_body, 200,
         Json{{"result", {{"width", 1280}}}}},
        {"remote page", "POST", "orvanta://ipc/window/innerSize", "http://127.0.0.1:4890", good_body, 403,
         Json{{"kind", "refused"}}},
        {"no origin", "POST", "orvanta://ipc/window/innerSize", "", good_body, 403, Json{{"kind", "refused"}}},
        {"never granted", "POST", "orvanta://ipc/window/show", packaged_origin, good_body, 403,
         Json{{"kind", "refused"}}},
        {"no such operation", "POST", "orvanta://ipc/window/explode", packaged_origin, good_body, 404,
         Json{{"kind", "declined"}}},
        {"no operation at all", "POST", "orvanta://ipc/", packaged_origin, good_body, 404, Json{{"kind", "declined"}}},
        {"malformed body", "POST", "orvanta://ipc/window/innerSize", packaged_origin, "{", 400,
         Json{{"kind", "invalid"}}},
        {"GET", "GET", "orvanta://ipc/window/innerSize", packaged_origin, good_body, 400, Json{{"kind", "invalid"}}},
        {"unsupported here", "POST", "orvanta://ipc/window/title", packaged_origin, good_body, 501,
         Json{{"kind", "unsupported"}}},
        {"failed", "POST", "orvanta://ipc/window/theme", packaged_origin, good_body, 500, Json{{"kind", "failed"}}},
    };
    for (const auto& c : cases) {
        Fixture f;
        const SchemeResponse response = f.serve(c.method, c.uri, c.origin, c.body);
        EXPECT_EQ(response.status, c.status) << c.what;
        EXPECT_EQ(response.content_type, "application/json") << c.what;
        EXPECT_EQ(header(response, "Cache-Control"), "no-store") << c.what;
        const Json answer = Json::parse(response.body, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << c.what << ": " << response.body;
        for (const auto& [key, value] : c.answer.items()) EXPECT_EQ(answer.value(key, Json()), value) << c.what;
        if (c.status != 200) {
            EXPECT_TRUE(answer.contains("message")) << c.what;
        }
        // The origin is echoed as the web view sent it; no origin, no header.
        const auto echoed = header(response, "Access-Control-Allow-Origin");
        EXPECT_EQ(echoed, *c.origin ? std::optional<std::string>(c.origin) : std::nullopt) << c.what;
    }
}

TEST(SchemeServiceTest, RefusedCallsAreNotRead) {
    const struct {
        const char* what;
        const char* method;
        const char* origin;
    } cases[] = {
        {"GET", "GET", packaged_origin},
        {"remote page", "POST", "http://127.0.0.1:4890"},
    };
    for (const auto& c : cases) {
        Fixture f;
        EXPECT_NE(f.serve(c.method, "orvanta://ipc/window/innerSize", c.origin).status, 200) << c.what;
        EXPECT_EQ(f.body_reads, 0) << c.what;
    }
}

TEST(SchemeServiceTest, WithoutABridgeTheIpcHostServesNothing) {
    std::optional<SchemeResponse> answer;
    orvanta::shell::serve_scheme_request(
        nullptr, orvanta::config::packaged_content(),
        SchemeRequest{"POST", "orvanta://ipc/window/innerSize", packaged_origin, "main", "main", nullptr},
        [&answer](SchemeResponse response) { answer = std::move(response); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_TRUE(answer->headers.empty());
}

}  // namespace
