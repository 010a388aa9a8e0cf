// The application's icon beyond the built-in 32x32 image: the name the icon
// theme knows it by once installed, and the sizes compiled into the program
// for when it is not. The images are GTK's: UI thread only.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "bridge/image.hpp"

namespace orvanta::shell {

// Whether an icon called `name` is installed in the hicolor theme (at any
// size), in the user's or the system's data folders: the packages install the
// application's there under its identifier, and every icon theme falls back
// to hicolor. Asked of the files rather than of GTK's icon theme: loading the
// theme reads its caches and goes through all of GTK's built-in icons, which
// costs the process some 1.3 MiB (measured) even when nothing is found.
bool installed_icon_exists(const std::string& name);

// The compiled-in icon at each of `sides` (square, in pixels) the build
// carries, in that order; sizes it does not carry are left out. The caller
// owns the pixbufs.
std::vector<GdkPixbuf*> application_icon_pixbufs(std::initializer_list<int> sides);

// The same as RGBA images, as tray icons hold them.
std::vector<std::shared_ptr<const Image>> application_icon_images(std::initializer_list<int> sides);

}  // namespace orvanta::shell
