// Writes the application icon as the PNG files a desktop looks for:
//     write_icons DIR  ->  DIR/{size}x{size}/apps/org.vesmer.Vesmer.png for each window size.
#include <cairo.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "shell/icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_icons DIR\n");
    return 2;
  }
  for (int size : vesmer::shell::kIconSizes) {
    std::string edge = std::to_string(size);
    std::filesystem::path dir = std::filesystem::path(argv[1]) / (edge + "x" + edge) / "apps";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    cairo_surface_t* surface = vesmer::shell::draw_app_icon(size);
    cairo_status_t status = cairo_surface_write_to_png(surface, (dir / "org.vesmer.Vesmer.png").c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "write_icons: %s: %s\n", dir.c_str(), cairo_status_to_string(status));
      return 1;
    }
  }
  return 0;
}
