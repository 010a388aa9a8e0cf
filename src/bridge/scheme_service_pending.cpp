// The scheme service (scheme_service.cpp) is still to come; until it is in
// place every request of the application's scheme is answered "not found".
// CMake builds this file only while scheme_service.cpp does not exist.
#include "bridge/scheme_service.hpp"

namespace orvanta::shell {

void serve_scheme_request(Bridge*, const config::PackagedContent&, SchemeRequest, SchemeRespond respond) {
    respond(SchemeResponse{404, "text/plain", {}, "not served by this build"});
}

}  // namespace orvanta::shell
