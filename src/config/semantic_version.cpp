/*
 * Parses semantic version text strictly and orders the results by precedence. Parsing cuts the
 * text from the back, first the build part, then the pre-release, and what remains must be three
 * dotted numbers; any bad part makes the whole parse fail. Comparison relies on that strictness:
 * it looks at pre-release identifiers as text and does not check them again.
 */
#include <algorithm>
#include <charconv>
#include <tuple>

#include "config/app_settings.hpp"

namespace orvanta::config {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// True for empty text as well, so the parsing code tests for emptiness separately.
bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// A numeric part: "0" or digits without a leading zero, fitting 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || !all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    // Digits alone can still overflow: 18446744073709551616 is one above the 64-bit maximum, sets
    // `error` and is refused.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]. Numeric pre-release
// identifiers may not have leading zeros; build identifiers may.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
    for (;;) {
        const auto dot = text.find('.');
        const std::string_view id = text.substr(0, dot);
        if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
        if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id.front() == '0') return false;
        if (dot == std::string_view::npos) return true;
        // After a trailing dot, as in "rc.", this leaves empty text, which the next round rejects
        // as an empty identifier.
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion version;

    // The build part has to come off first, since it may contain hyphens: in "1.0.0+a-b" the
    // hyphen would otherwise be taken for the start of a pre-release. A second plus fails as an
    // invalid identifier character.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        const std::string_view build = text.substr(plus + 1);
        if (!valid_identifiers(build, false)) return std::nullopt;
        version.build = build;
        text = text.substr(0, plus);
    }
    // Splits at the first hyphen only; later ones belong to the identifiers, so "1.0.0-x-y" has
    // the pre-release "x-y".
    if (const auto minus = text.find('-'); minus != std::string_view::npos) {
        const std::string_view pre_release = text.substr(minus + 1);
        if (!valid_identifiers(pre_release, true)) return std::nullopt;
        version.pre_release = pre_release;
        text = text.substr(0, minus);
    }

    std::uint64_t* const parts[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;  // exactly two dots
        const auto number = parse_number(text.substr(0, dot));
        if (!number) return std::nullopt;
        *parts[i] = *number;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return version;
}

namespace {

// Dot-separated pre-release identifiers, compared pairwise. Numbers have no
// leading zeros, so the shorter one is the smaller and equal lengths compare
// as text, whatever their size.
std::strong_ordering compare_pre_release(std::string_view a, std::string_view b) {
    for (;;) {
        const auto a_dot = a.find('.');
        const auto b_dot = b.find('.');
        const std::string_view a_id = a.substr(0, a_dot);
        const std::string_view b_id = b.substr(0, b_dot);
        const bool a_numeric = all_digits(a_id);
        const bool b_numeric = all_digits(b_id);
        // A numeric identifier ranks below one with letters or hyphens, so "1" comes before
        // "alpha".
        if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        // Length decides between numbers, so "9" comes before "10", which plain text order would
        // reverse.
        if (a_numeric && a_id.size() != b_id.size()) return a_id.size() <=> b_id.size();
        if (const auto order = a_id.compare(b_id) <=> 0; order != 0) return order;
        const bool a_more = a_dot != std::string_view::npos;
        const bool b_more = b_dot != std::string_view::npos;
        // All shared identifiers are equal here, so the longer list wins: "alpha" comes before
        // "alpha.1". If both end together, they are equal.
        if (!a_more || !b_more) return a_more <=> b_more;
        a.remove_prefix(a_dot + 1);
        b.remove_prefix(b_dot + 1);
    }
}

}  // namespace

// The build part takes no share in this, so two versions that differ only there compare as equal.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
    if (const auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0) {
        return order;
    }
    // An empty pre-release means a release. With one side empty, comparing the two flags puts
    // 1.0.0 above 1.0.0-rc; with both empty it gives equal.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        // A release outranks every one of its pre-releases.
        return a.pre_release.empty() <=> b.pre_release.empty();
    }
    return compare_pre_release(a.pre_release, b.pre_release);
}

}  // namespace orvanta::config
