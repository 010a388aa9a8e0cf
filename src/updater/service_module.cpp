// The update module: orvanta_updater's service (service.cpp) behind the one
// symbol it exports.
#include "updater/service.hpp"

extern "C" __attribute__((visibility("default"))) orvanta::updater::Service* orvanta_update_service(int revision) {
    return orvanta::updater::updater_service(revision);
}
