#pragma once
// The web view's context menu, trimmed to the editing items.

typedef struct _WebKitContextMenu WebKitContextMenu;

namespace vesmer::shell {

// Removes every item but cut, copy, paste and select-all; true when nothing is left, so that
// no menu opens at all.
bool trim_context_menu(WebKitContextMenu* menu);

}  // namespace vesmer::shell
