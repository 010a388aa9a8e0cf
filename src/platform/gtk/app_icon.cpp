#include "platform/gtk/app_icon.hpp"

#include <gtk/gtk.h>

#include <cstring>
#include <string>

// Made by glib-compile-resources from app_icon.gresource.xml, compiled as C++.
GResource* orvanta_app_icon_get_resource();
void orvanta_app_icon_register_resource();

namespace orvanta::shell {

namespace {

GdkPixbuf* compiled_in_icon(int side) {
    const std::string path = "/app/orvanta/desktop/icons/" + std::to_string(side) + "x" + std::to_string(side) + ".png";
    static const bool registered = (orvanta_app_icon_register_resource(), true);
    (void)registered;
    GBytes* png = g_resource_lookup_data(orvanta_app_icon_get_resource(), path.c_str(),
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!png) return nullptr;
    GInputStream* stream = g_memory_input_stream_new_from_bytes(png);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    g_bytes_unref(png);
    if (!pixbuf) return nullptr;
    // Every consumer wants 8-bit RGBA, with a pixel size it can trust.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(pixbuf);
    if (rgba && (gdk_pixbuf_get_width(rgba) != side || gdk_pixbuf_get_height(rgba) != side)) {
        g_object_unref(rgba);
        return nullptr;
    }
    return rgba;
}

std::shared_ptr<const Image> image_from(GdkPixbuf* pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    auto image = std::make_shared<Image>(Image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)});
    for (int row = 0; row < height; ++row)
        std::memcpy(image->rgba.data() + std::size_t(row) * width * 4, pixels + std::size_t(row) * stride,
                    std::size_t(width) * 4);
    return image;
}

}  // namespace

bool icon_theme_has(const std::string& name) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    return theme && !name.empty() && gtk_icon_theme_has_icon(theme, name.c_str());
}

std::vector<GdkPixbuf*> application_icon_pixbufs(std::initializer_list<int> sides) {
    std::vector<GdkPixbuf*> found;
    for (int side : sides)
        if (GdkPixbuf* pixbuf = compiled_in_icon(side)) found.push_back(pixbuf);
    return found;
}

std::vector<std::shared_ptr<const Image>> application_icon_images(std::initializer_list<int> sides) {
    std::vector<std::shared_ptr<const Image>> images;
    for (GdkPixbuf* pixbuf : application_icon_pixbufs(sides)) {
        images.push_back(image_from(pixbuf));
        g_object_unref(pixbuf);
    }
    return images;
}

}  // namespace orvanta::shell
