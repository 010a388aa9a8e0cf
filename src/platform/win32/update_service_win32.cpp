// On Windows the update facility is linked into the program: its transfers
// use WinHTTP and crypt32, system DLLs that cost a launch next to nothing
// until used, so there is no module to keep them out of the start.
#include "updater/service.hpp"

namespace orvanta::updater {

Result<Service*> load_service() { return updater_service(service_revision); }

}  // namespace orvanta::updater
