// The built-in RGBA icon as GTK wants it.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "config/app_settings.hpp"
#include "shell/rgba.hpp"

namespace orvanta::shell {

// A new pixbuf sharing the icon's pixels, or nullptr when there is no icon.
inline GdkPixbuf* pixbuf_from_icon(const config::WindowIcon* icon) {
    if (!icon || !icon->rgba || !is_rgba_size(icon->size, icon->width, icon->height)) return nullptr;
    GBytes* bytes = g_bytes_new_static(icon->rgba, icon->size);
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

}  // namespace orvanta::shell
