#include "server/search_path.hpp"

#include "server/output.hpp"

namespace orvanta::server {

std::string compose_server_path(std::optional<std::string_view> current) {
    if (!current || current->empty() || !is_valid_utf8(*current)) {
        return std::string(EXTRA_SEARCH_PATH);
    }
    std::string path(*current);
    path += ':';
    path += EXTRA_SEARCH_PATH;
    return path;
}

}  // namespace orvanta::server
