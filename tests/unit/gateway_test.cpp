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

}  // namespace
