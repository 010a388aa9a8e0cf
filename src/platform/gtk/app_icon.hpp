// The application's icon beyond the built-in 32x32 image: the name the icon
// theme knows it by once installed, and the sizes compiled into the program
// for when it is not. UI thread only (the icon theme is GTK's).
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "bridge/image.hpp"

namespace orvanta::shell {

// Whether the default icon theme has an icon called `name`: the packages
// install the application's under its identifier.
bool icon_theme_has(const std::string& name);

// The compiled-in icon at each of `sides` (square, in pixels) the build
// carries, in that order; sizes it does not carry are left out. The caller
// owns the pixbufs.
std::vector<GdkPixbuf*> application_icon_pixbufs(std::initializer_list<int> sides);

// The same as RGBA images, as tray icons hold them.
std::vector<std::shared_ptr<const Image>> application_icon_images(std::initializer_list<int> sides);

}  // namespace orvanta::shell
