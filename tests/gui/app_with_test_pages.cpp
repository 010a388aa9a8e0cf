// The application as shipped, plus the test pages under /test/ in its
// packaged content, and one test seam: ORVANTA_TEST_START_PAGE replaces the
// start page of window main, so a test page runs where the splash page would.
#include <cstdlib>

#include "app/app.hpp"

int main() {
    orvanta::app::run([](orvanta::config::AppContext& context) {
        if (const char* page = std::getenv("ORVANTA_TEST_START_PAGE"); page && *page)
            context.settings.windows.front().start_page = page;
    });
}
