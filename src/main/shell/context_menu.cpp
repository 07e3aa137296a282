#include "shell/context_menu.h"

#include <webkit2/webkit2.h>

namespace vesmer::shell {

bool trim_context_menu(WebKitContextMenu* menu) {
  // From the last item down, so that the positions not yet looked at stay valid.
  for (int i = static_cast<int>(webkit_context_menu_get_n_items(menu)) - 1; i >= 0; --i) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, static_cast<guint>(i));
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        break;
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace vesmer::shell
