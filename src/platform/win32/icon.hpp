// The built-in icon (32 x 32 RGBA, compiled in) as a Windows icon, for the
// window and the notification area. The executable's icon group is for
// Explorer; the program itself uses only this one.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "config/app_settings.hpp"

namespace orvanta::shell::win32 {

// Nothing when the build has no icon; the caller then shows the system's.
inline HICON make_icon(const config::WindowIcon& icon) {
    if (!icon.rgba || icon.size != config::WindowIcon::width * config::WindowIcon::height * 4) return nullptr;
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = config::WindowIcon::width;
    header.bV5Height = -config::WindowIcon::height;  // top-down rows, as the RGBA data has them
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = ::GetDC(nullptr);
    HBITMAP color = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits,
                                       nullptr, 0);
    ::ReleaseDC(nullptr, screen);
    if (!color) return nullptr;
    auto* pixels = static_cast<std::uint8_t*>(bits);
    for (std::size_t i = 0; i < icon.size; i += 4) {  // RGBA to BGRA
        pixels[i + 0] = icon.rgba[i + 2];
        pixels[i + 1] = icon.rgba[i + 1];
        pixels[i + 2] = icon.rgba[i + 0];
        pixels[i + 3] = icon.rgba[i + 3];
    }
    // With an alpha channel the mask is ignored, but an icon must have one.
    static const std::uint8_t clear_mask[config::WindowIcon::width / 8 * config::WindowIcon::height] = {};
    HBITMAP mask = ::CreateBitmap(config::WindowIcon::width, config::WindowIcon::height, 1, 1, clear_mask);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = color;
    info.hbmMask = mask;
    HICON made = ::CreateIconIndirect(&info);
    ::DeleteObject(color);
    ::DeleteObject(mask);
    return made;
}

}  // namespace orvanta::shell::win32
