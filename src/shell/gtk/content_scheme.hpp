// Serving the packaged pages to the web view under the application's own scheme.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

#include "config/packaged_content.hpp"

namespace orvanta::shell {

inline constexpr const char* content_scheme = "orvanta";
inline constexpr const char* content_host = "localhost";

// "splash.html" -> "orvanta://localhost/splash.html"
std::string packaged_page_uri(const std::string& relative_path);

// Answers orvanta://localhost/<path> from the packaged table; everything else 404.
void register_content_scheme(WebKitWebContext* context, const config::PackagedContent& content);

}  // namespace orvanta::shell
