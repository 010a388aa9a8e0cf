// Every operation of the page interface, named once. The grant table, the
// operations the bridge refuses on principle and the split of work between
// the portable core and a desktop backend are all read from here, so a name
// cannot be granted without being offered, or offered under two spellings.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orvanta::config {

// How the page interface offers an operation.
enum class Offer {
    Core,          // granted; the portable core carries it out
    Backend,       // granted; every desktop backend carries it out with its toolkit
    NeverGranted,  // listed so that a page's attempt is answered, and always refused
};

struct PageOperation {
    std::string_view facility;
    std::string_view operation;
    Offer offer;

    std::string text() const { return std::string(facility) + "." + std::string(operation); }
};

// The whole page interface, facility by facility.
std::span<const PageOperation> page_operations();

}  // namespace orvanta::config
