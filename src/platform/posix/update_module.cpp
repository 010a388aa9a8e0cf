// Loads the update module that sits beside the executable (see
// updater/service.hpp for why it is not linked in).
#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "updater/service.hpp"

namespace orvanta::updater {
namespace {

constexpr const char* module_file_name = "orvanta-updater.so";

Error load_error(const std::string& what) { return {ErrorKind::Installation, "the update module " + what}; }

Result<Service*> load_beside_executable() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return load_error("could not be found: the program's own path is unknown (" + error.message() + ")");
    const auto path = executable.parent_path() / module_file_name;
    // Never unloaded: its libraries keep state (and exit handlers) for the
    // rest of the process.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!module) return load_error(path.string() + " could not be loaded: " + ::dlerror());
    auto entry = reinterpret_cast<ServiceEntry>(::dlsym(module, service_entry_name));
    if (!entry) return load_error(path.string() + " is unfit: it has no " + service_entry_name);
    Service* service = entry(service_revision);
    if (!service) return load_error(path.string() + " belongs to another build of Orvanta");
    return service;
}

}  // namespace

Result<Service*> load_service() {
    // A failure is not kept: a module put back in place is found by the next call.
    static std::mutex mutex;
    static Service* loaded = nullptr;
    std::lock_guard lock(mutex);
    if (loaded) return loaded;
    auto service = load_beside_executable();
    if (service) loaded = *service;
    return service;
}

}  // namespace orvanta::updater
