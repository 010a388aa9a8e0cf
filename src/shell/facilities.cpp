// Facilities whose set-up is the same on every platform.
#include "platform/runtime.hpp"

namespace orvanta::shell {

Facility shell_facility() { return {"shell", nullptr}; }
Facility dialog_facility() { return {"dialog", nullptr}; }
Facility process_facility() { return {"process", nullptr}; }

}  // namespace orvanta::shell
