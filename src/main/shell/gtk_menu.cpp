// The window's menu, and the window commands picked in it.

#include "shell/gtk_shell.h"

#include <memory>

namespace vesmer::shell::gtk {

namespace {

void run_window_command(GtkWindow* window, WindowCommand command) {
  // Both stay 0 when the display has no seat or the seat no pointer; only move and size use them.
  gint x = 0, y = 0;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) gdk_device_get_position(pointer, nullptr, &x, &y);
  }
  // Button 0 asks the window manager for a move or resize by keyboard, as a system menu does.
  switch (command) {
    case WindowCommand::restore: gtk_window_unmaximize(window); break;
    case WindowCommand::move: gtk_window_begin_move_drag(window, 0, x, y, GDK_CURRENT_TIME); break;
    case WindowCommand::size:
      gtk_window_begin_resize_drag(window, GDK_WINDOW_EDGE_SOUTH_EAST, 0, x, y, GDK_CURRENT_TIME);
      break;
    case WindowCommand::minimize: gtk_window_iconify(window); break;
    case WindowCommand::maximize: gtk_window_maximize(window); break;
    case WindowCommand::close: gtk_window_close(window); break;
  }
}

// A command picked in the window's menu, run once the menu has let go of the pointer.
struct PickedCommand {
  // A reference of its own, so that the window object is still valid when the idle callback runs.
  GObjectPtr<GtkWindow> window;
  int command;  // a WindowCommand, or -1 for none
};

// Builds one row of the menu. An item without a command is a separator; otherwise the text is
// split at its first tab, so "Close\tAlt+F4" shows "Close" on the left and "Alt+F4" on the right.
GtkWidget* menu_item(const MenuItem& item) {
  if (!item.command) return gtk_separator_menu_item_new();
  std::string text = item.text;
  std::string shortcut;
  if (auto tab = text.find('\t'); tab != std::string::npos) {
    // Taken before the resize, which cuts the tab and all after it from the text.
    shortcut = text.substr(tab + 1);
    text.resize(tab);
  }
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
  GtkWidget* label = gtk_label_new(nullptr);
  // The label is set as markup to allow bold for the default item, so an ampersand or angle
  // bracket in the text has to be escaped first.
  g_autofree gchar* escaped = g_markup_escape_text(text.c_str(), -1);
  std::string markup = item.is_default ? std::string("<b>") + escaped + "</b>" : std::string(escaped);
  gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
  if (!shortcut.empty()) {
    GtkWidget* keys = gtk_label_new(shortcut.c_str());
    // The style class lets the theme draw the keys as it draws other shortcuts.
    gtk_style_context_add_class(gtk_widget_get_style_context(keys), "accelerator");
    gtk_box_pack_end(GTK_BOX(row), keys, FALSE, FALSE, 0);
  }
  GtkWidget* widget = gtk_menu_item_new();
  gtk_container_add(GTK_CONTAINER(widget), row);
  gtk_widget_set_sensitive(widget, item.enabled);
  return widget;
}

}  // namespace

// Returns as soon as the menu is popped up; the picked command runs later from the main loop. The
// choice travels as object data, from the item to the menu and then into a PickedCommand.
Result<> GtkShell::show_window_menu(const std::vector<MenuItem>& items, bool at_cursor) {
  return on_main([&]() -> Result<> {
    if (!window_) return fail("there is no window");
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(window_), nullptr);
    for (const MenuItem& item : items) {
      GtkWidget* widget = menu_item(item);
      if (item.command) {
        // Stored plus one, because missing object data reads as 0: a command of value 0 is kept as
        // 1 and stays distinct from no command.
        g_object_set_data(G_OBJECT(widget), "vs-command", GINT_TO_POINTER(static_cast<int>(*item.command) + 1));
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer) {
                           // The item's parent is the menu, where the selection-done handler looks
                           // for the choice.
                           g_object_set_data(G_OBJECT(gtk_widget_get_parent(GTK_WIDGET(w))), "vs-picked",
                                             g_object_get_data(G_OBJECT(w), "vs-command"));
                         }),
                         nullptr);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    // The picked command runs after the menu has closed and let go of the pointer.
    g_signal_connect(menu, "selection-done", G_CALLBACK(+[](GtkMenuShell* m, gpointer window) {
                       // Undoes the plus one. With nothing picked the data is missing and 0 - 1
                       // gives -1, the value for none.
                       int picked = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(m), "vs-picked")) - 1;
                       auto run = std::make_unique<PickedCommand>(PickedCommand{new_ref(GTK_WINDOW(window)), picked});
                       // The idle source owns the command from here on, and its destroy function
                       // deletes it, whether or not the callback has run.
                       g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer p) -> gboolean {
                         auto* run = static_cast<PickedCommand*>(p);
                         // A menu closed without a choice arrives here with -1 and does nothing.
                         if (run->command >= 0) run_window_command(run->window.get(), static_cast<WindowCommand>(run->command));
                         return G_SOURCE_REMOVE;
                       }, run.release(), +[](gpointer p) { delete static_cast<PickedCommand*>(p); });
                     }),
                     window_);
    // The menu is destroyed from an idle callback, not here, since GTK is still using it and the
    // handlers that store and read the choice on it may still have to run.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                       g_idle_add(+[](gpointer w) -> gboolean {
                         gtk_widget_destroy(GTK_WIDGET(w));
                         return G_SOURCE_REMOVE;
                       }, m);
                     }),
                     nullptr);
    if (at_cursor) {
      // With no event given, GTK takes the current one to find the pointer.
      gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
    } else {
      // A rectangle of one by one at x 0, y 60 in the window's coordinates; both anchors are
      // north-west, so the menu's top left corner is placed there.
      GdkRectangle at{0, 60, 1, 1};
      gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(GTK_WIDGET(window_)), &at,
                             GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    }
    return {};
  });
}

}  // namespace vesmer::shell::gtk
