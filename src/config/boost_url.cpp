// Boost.URL in header-only mode: its implementation is compiled here, once,
// so no other file of the program may include src.hpp. A file of its own, so
// that what needs only the parser (the update module) links without the
// settings.
#include <boost/url/src.hpp>
