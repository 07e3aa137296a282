// A rounded square in the plume colour holding four bars of a waveform in ink and the beak's
// small square after them, on the vertical middle; drawn on a 256-unit grid and scaled.
#include "shell/icon.h"

#include <cairo.h>

#include <cmath>

namespace vesmer::shell {

namespace {

constexpr unsigned kPlume = 0x6cc4f5;
constexpr unsigned kInk = 0x101b33;
constexpr unsigned kBeak = 0xc85a1e;

void set_colour(cairo_t* cr, unsigned hex) {
  cairo_set_source_rgb(cr, ((hex >> 16) & 255) / 255.0, ((hex >> 8) & 255) / 255.0, (hex & 255) / 255.0);
}

void rounded_square(cairo_t* cr, double size, double r) {
  const double half_pi = M_PI / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, size - r, r, r, -half_pi, 0);
  cairo_arc(cr, size - r, size - r, r, 0, half_pi);
  cairo_arc(cr, r, size - r, r, half_pi, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * half_pi);
  cairo_close_path(cr);
}

}  // namespace

cairo_surface_t* draw_app_icon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, size / 256.0, size / 256.0);

  rounded_square(cr, 256, 256 / 5.0);
  set_colour(cr, kPlume);
  cairo_fill(cr);

  const double heights[] = {60, 110, 150, 90};
  double x = 59;
  set_colour(cr, kInk);
  for (double h : heights) {
    cairo_rectangle(cr, x, 128 - h / 2, 18, h);
    x += 18 + 12;
  }
  cairo_fill(cr);
  set_colour(cr, kBeak);
  cairo_rectangle(cr, x, 128 - 9, 18, 18);
  cairo_fill(cr);

  cairo_destroy(cr);
  cairo_surface_flush(surface);
  return surface;
}

}  // namespace vesmer::shell
