// Windows has no update module yet: its transfers (WinHTTP) and installer
// hand-over are still to be written. Until then a page's update request gets
// this answer instead of a missing symbol.
#include "updater/service.hpp"

namespace orvanta::updater {

Result<Service*> load_service() {
    return Error{ErrorKind::Installation, "updates are not available in this Windows build yet"};
}

}  // namespace orvanta::updater
