#pragma once
// The application icon, drawn for each size the window manager may want.

#include <cstdint>
#include <vector>

typedef struct _cairo_surface cairo_surface_t;

namespace vesmer::shell {

// The icon at size x size pixels as a cairo ARGB32 image surface (the caller destroys it).
cairo_surface_t* draw_app_icon(int size);

// The sizes set on the window.
inline constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

}  // namespace vesmer::shell
