// Which pages may call which native operations. The table is data, resolved
// once from the application's one permission set when the settings are built,
// and only read afterwards, from any thread.
#pragma once

#include <compare>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::config {

// A facility of the shell ("window") and one of its operations ("innerSize").
struct OperationKey {
    std::string facility;
    std::string operation;

    std::string text() const { return facility + "." + operation; }
    friend auto operator<=>(const OperationKey&, const OperationKey&) = default;
};

// Local: a page served from the application's packaged content. Remote: any
// other page, the server's own included.
enum class OriginKind { Local, Remote };

struct Grant {
    OriginKind origin_kind = OriginKind::Local;
    std::vector<std::string> window_patterns;  // label patterns; "*" and "?" are wildcards
    std::vector<std::string> web_view_patterns;
    std::optional<std::string> scope;  // none in this application
};

struct GrantTable {
    std::map<OperationKey, std::vector<Grant>> grants;
    // Present so that a refusal can only ever come from absence: all empty here.
    std::map<OperationKey, std::vector<Grant>> denied;
    std::map<OperationKey, std::vector<std::string>> operation_scopes;
    std::map<std::string, std::vector<std::string>> facility_scopes;
};

// What a request's Origin header, as the web view sent it, makes of the
// calling page: Local for the packaged pages' exact origin, Remote for any
// other, and nothing for a missing or opaque ("null") origin, a sandboxed or
// unknown context that may call nothing at all.
std::optional<OriginKind> origin_kind(std::string_view origin);

// The permission set "default", resolved: every operation the page interface
// grants (operation_table.hpp), granted to local pages in window "main".
GrantTable resolve_default_permissions();

// Whether a page may call the operation: the key must be in the table and one
// of its grants must match the page's origin kind and its window's label (or
// its web view's label).
bool is_operation_allowed(const GrantTable& table, const OperationKey& key, std::string_view window_label,
                          std::string_view web_view_label, OriginKind origin);

// Shell-style label matching: "*" any run of characters, "?" any one.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace orvanta::config
