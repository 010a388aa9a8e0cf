/*
 * Supplies the application's icon from resources compiled into the program and checks whether a
 * themed icon is installed on disk. Each requested size is looked up as a PNG resource, decoded,
 * brought to RGBA and checked against the size asked for. Callers get the result either as pixbufs
 * they own or as images with their own copy of the pixels; the second form is built from the
 * first. Sizes that cannot be had are dropped without an error.
 */
#include "platform/gtk/app_icon.hpp"

#include <gtk/gtk.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

// Made by glib-compile-resources from app_icon.gresource.xml, compiled as C++.
GResource* orvanta_app_icon_get_resource();
void orvanta_app_icon_register_resource();

namespace orvanta::shell {

namespace {

// Returns a new reference the caller must release, or null when the size is not compiled in, does
// not decode or has other dimensions than its name says.
GdkPixbuf* compiled_in_icon(int side) {
    const std::string path = "/app/orvanta/desktop/icons/" + std::to_string(side) + "x" + std::to_string(side) + ".png";
    // A function-local static, so registration runs once, on the first call, whatever size that
    // asks for.
    static const bool registered = (orvanta_app_icon_register_resource(), true);
    (void)registered;
    GBytes* png = g_resource_lookup_data(orvanta_app_icon_get_resource(), path.c_str(),
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!png) return nullptr;
    // A loader told the format: reading a stream would first guess its type
    // from the shared MIME database, which costs a mapping of its cache
    // (0.15 MiB, measured) for files known to be PNG.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GdkPixbuf* pixbuf = nullptr;
    if (loader) {
        gsize size = 0;
        const auto* data = static_cast<const guchar*>(g_bytes_get_data(png, &size));
        const bool written = gdk_pixbuf_loader_write(loader, data, size, nullptr);
        // Closing comes first in the condition so that it happens even after a failed write: a
        // loader must be closed before its last reference goes.
        if (gdk_pixbuf_loader_close(loader, nullptr) && written) pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns the pixbuf it returns, so a reference of our own is needed before the
        // loader is released.
        if (pixbuf) g_object_ref(pixbuf);
        g_object_unref(loader);
    }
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

// Expects four 8-bit channels per pixel, which the alpha step in `compiled_in_icon` ensures. The
// pixels are copied, so the pixbuf may be released afterwards.
std::shared_ptr<const Image> image_from(GdkPixbuf* pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    auto image = std::make_shared<Image>(Image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)});
    // Copied row by row because the stride may include padding, while the target is packed at
    // width * 4 bytes, 128 for a 32-pixel icon.
    for (int row = 0; row < height; ++row)
        std::memcpy(image->rgba.data() + std::size_t(row) * width * 4, pixels + std::size_t(row) * stride,
                    std::size_t(width) * 4);
    return image;
}

}  // namespace

bool installed_icon_exists(const std::string& name) {
    // The name becomes part of a file name below, so a slash in it could lead out of the "apps"
    // folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
    std::vector<std::filesystem::path> data_folders{g_get_user_data_dir()};
    for (const gchar* const* folder = g_get_system_data_dirs(); *folder; ++folder) data_folders.emplace_back(*folder);
    for (const auto& data : data_folders) {
        std::error_code error;
        // A data folder without a hicolor theme sets `error` and yields an empty iteration, so the
        // search moves on to the next one.
        for (const auto& size : std::filesystem::directory_iterator(data / "icons" / "hicolor", error)) {
            for (const char* extension : {".png", ".svg"}) {
                if (std::filesystem::is_regular_file(size.path() / "apps" / (name + extension), error)) return true;
            }
        }
    }
    return false;
}

std::vector<GdkPixbuf*> application_icon_pixbufs(std::initializer_list<int> sides) {
    std::vector<GdkPixbuf*> found;
    // Missing sizes leave no gap, so positions in the result need not match those in `sides`.
    for (int side : sides)
        if (GdkPixbuf* pixbuf = compiled_in_icon(side)) found.push_back(pixbuf);
    return found;
}

std::vector<std::shared_ptr<const Image>> application_icon_images(std::initializer_list<int> sides) {
    std::vector<std::shared_ptr<const Image>> images;
    for (GdkPixbuf* pixbuf : application_icon_pixbufs(sides)) {
        images.push_back(image_from(pixbuf));
        // Releases the reference handed over by `application_icon_pixbufs`, now that the pixels
        // are copied.
        g_object_unref(pixbuf);
    }
    return images;
}

}  // namespace orvanta::shell
