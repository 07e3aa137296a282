#pragma once
// The main window's size at start: the saved size (or the default) fitted to the monitor.

#include <optional>

#include "shell/shell.h"

namespace vesmer::shell {

// The inner size in logical pixels, rounded: the saved size, or 680 wide and 90 % of the
// fitting height (at most 800), each side at most what fits the monitor's work area beside the
// window's frame, and at least 480. Anything unknown is left out of the fitting.
LogicalSize fit_window_size(std::optional<LogicalSize> saved, std::optional<Monitor> monitor,
                            std::optional<PhysicalSize> outer, std::optional<PhysicalSize> inner);

}  // namespace vesmer::shell
