#include <gtest/gtest.h>

#include "readiness/gateway.hpp"

namespace {

using namespace orvanta::readiness;

// The texts are built from the constants; users and their reports know them
// word for word.
TEST(GatewayTest, NotStartedDialogQuotesTheDeadline) {
    EXPECT_EQ(not_started_title(), "Server didn't start");
    EXPECT_EQ(not_started_message(),
              "The embedded Orvanta server didn't come up within 15 seconds. Please relaunch the app.");
}

// The probe asks exactly where the constants say the server answers, on the
// port whose listener is checked.
TEST(GatewayTest, ProbeTakesItsAddressFromTheHealthUrl) {
    const HealthEndpoint& health = health_endpoint();
    EXPECT_EQ(health.host, "127.0.0.1");
    EXPECT_EQ(health.port, GATEWAY_PORT);
    EXPECT_EQ(health.authority, "127.0.0.1:4890");
    EXPECT_EQ(health.target, "/health");
    EXPECT_EQ(std::string(GATEWAY_HEALTH_URL), std::string(GATEWAY_URL) + health.target);
}

}  // namespace
