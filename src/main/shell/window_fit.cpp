/*
 * Caps the saved or default size by the work area less the frame, in logical pixels, then applies
 * the minimum.
 */
#include "shell/window_fit.h"

#include <algorithm>
#include <cmath>

namespace vesmer::shell {

LogicalSize fit_window_size(std::optional<LogicalSize> saved, std::optional<Monitor> monitor,
                            std::optional<PhysicalSize> outer, std::optional<PhysicalSize> inner) {
  // fmin and fmax pass over a side that is not a number.
  std::optional<LogicalSize> fitting;
  if (monitor && outer && inner) {
    double s = monitor->scale;
    // At scale 2, a work area 3840 wide and a frame of 40 leave 1920 - 20 = 1900.
    fitting = LogicalSize{monitor->work_area.width / s - std::max(outer->width - inner->width, 0) / s,
                          monitor->work_area.height / s - std::max(outer->height - inner->height, 0) / s};
  }
  LogicalSize size{680, 800};
  if (saved) {
    size = *saved;
    if (fitting) {
      size.width = std::fmin(size.width, fitting->width);
      size.height = std::fmin(size.height, fitting->height);
    }
  } else if (fitting) {
    size.width = std::fmin(680, fitting->width);
    // A fitting height of 1000 gives 900, cut to 800; 700 gives 630.
    size.height = std::fmin(std::fmin(std::floor(fitting->height * 0.9), 800), fitting->height);
  }
  // Raised last, so the minimum wins over a smaller monitor: a fitting height of 450 still gives
  // 480.
  size.width = std::round(std::fmax(size.width, 480));
  size.height = std::round(std::fmax(size.height, 480));
  return size;
}

}  // namespace vesmer::shell
