/*
 * Builds the grant table from the operation table and answers whether a page may call an
 * operation. A request's origin is first sorted into local or remote; the check then looks up the
 * operation and tries its grants until one fits both origin and label.
 */
#include "config/grant_table.hpp"

#include "config/operation_table.hpp"
#include "config/packaged_content.hpp"

namespace orvanta::config {
namespace {

// An empty list matches nothing, so a grant without web view patterns rests on its window patterns
// alone.
bool any_matches(const std::vector<std::string>& patterns, std::string_view label) {
    for (const auto& pattern : patterns)
        if (label_matches(pattern, label)) return true;
    return false;
}

}  // namespace

std::optional<OriginKind> origin_kind(std::string_view origin) {
    if (origin.empty() || origin == "null") return std::nullopt;
    // The comparison is exact: another scheme, port or letter case makes the origin Remote.
    return origin == packaged_origin() ? OriginKind::Local : OriginKind::Remote;
}

GrantTable resolve_default_permissions() {
    GrantTable table;
    for (const auto& entry : page_operations()) {
        // Leaving the key out is the refusal: the lookup finds nothing and answers false.
        if (entry.offer == Offer::NeverGranted) continue;
        table.grants[OperationKey{std::string(entry.facility), std::string(entry.operation)}].push_back(Grant{
            .origin_kind = OriginKind::Local,
            .window_patterns = {"main"},
            .web_view_patterns = {},
            .scope = std::nullopt,
        });
    }
    return table;
}

bool is_operation_allowed(const GrantTable& table, const OperationKey& key, std::string_view window_label,
                          std::string_view web_view_label, OriginKind origin) {
    auto found = table.grants.find(key);
    if (found == table.grants.end()) return false;
    for (const auto& grant : found->second) {
        if (grant.origin_kind != origin) continue;
        // Either label is enough; the origin kind must match in both cases.
        if (any_matches(grant.window_patterns, window_label) || any_matches(grant.web_view_patterns, web_view_label))
            return true;
    }
    return false;
}

bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with one backtrack point: linear enough for labels.
    std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = l;
        } else if (star != std::string_view::npos) {
            // Let the last "*" swallow one more character and retry. "a*c" on "abcc" first matches
            // the earlier "c", runs out of pattern, comes back here and ends on the last "c".
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace orvanta::config
