// The context menu, the last button press (for dragging the window), and file drags.

#include "shell/gtk_shell.h"

#include "shell/context_menu.h"
#include "shell/drop.h"

namespace vesmer::shell::gtk {

gboolean GtkShell::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                   gpointer) {
  // For this signal TRUE keeps the menu from showing and FALSE lets it appear, so the result of
  // the trimming decides.
  return trim_context_menu(menu);
}

// Only remembers the press; FALSE lets the view handle it as usual. The page's later
// window.start_dragging request needs the button, root position and time kept here to begin the
// move.
gboolean GtkShell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  s->press_ = PressInfo{event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time};
  return FALSE;
}

static bool offers_uris(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    // Atoms are interned, so equal names give the same atom and no text is compared.
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

// With null paths the "paths" key is left out, as for "leave"; an empty list is still sent as an
// empty array.
void GtkShell::drag_event(const char* type, const std::vector<std::string>* paths) {
  Json payload{{"type", type}};
  if (paths) payload["paths"] = *paths;
  emit("shell:drag", payload);
}

// File drags are the shell's: the page hears of them with their paths, and the view never
// navigates to a dropped file. Other drags (text inside the page) stay the view's.
gboolean GtkShell::on_drag_motion(GtkWidget* w, GdkDragContext* c, gint x, gint y, guint time, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (!offers_uris(c)) return FALSE;
  // The pointer came back before the leave timer ran out, so the drag goes on and the page hears
  // of no leave.
  if (s->drag_.leave_source && s->drag_.context == c) {
    g_source_remove(s->drag_.leave_source);
    s->drag_.leave_source = 0;
  }
  // A drag not seen before: its paths are asked for and arrive later in on_drag_data, which sends
  // "enter". Until then motions send no "over", so the page never gets a position before the
  // paths.
  if (s->drag_.context != c) {
    s->drag_ = DragState{c, false, false, 0};
    gtk_drag_get_data(w, c, gdk_atom_intern_static_string("text/uri-list"), time);
  } else if (s->drag_.entered) {
    s->emit("shell:drag", Json{{"type", "over"}, {"position", {{"x", x}, {"y", y}}}});
  }
  // Returning TRUE makes this handler responsible for telling the source the status, on each
  // motion.
  gdk_drag_status(c, GDK_ACTION_COPY, time);
  return TRUE;
}

void GtkShell::on_drag_leave(GtkWidget*, GdkDragContext* c, guint, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  // A leave from another drag, or one that comes once the drop has begun, must not reset the
  // state.
  if (s->drag_.context != c || s->drag_.dropping) return;
  // GTK also sends a leave just before a drop: wait a moment to tell the two apart.
  if (s->drag_.leave_source) g_source_remove(s->drag_.leave_source);
  s->drag_.leave_source = g_timeout_add(
      50,
      [](gpointer p) -> gboolean {
        auto* shell = static_cast<GtkShell*>(p);
        // Read before the reset below clears it: "leave" is sent only when the page has been told
        // "enter".
        bool entered = shell->drag_.entered;
        shell->drag_ = DragState{};
        if (entered) shell->drag_event("leave", nullptr);
        return G_SOURCE_REMOVE;
      },
      s);
}

gboolean GtkShell::on_drag_drop(GtkWidget* w, GdkDragContext* c, gint, gint, guint time, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (!offers_uris(c)) return FALSE;
  // This leave was the one that comes before a drop, so its timer must not fire and clear the
  // state.
  if (s->drag_.leave_source) {
    g_source_remove(s->drag_.leave_source);
    s->drag_.leave_source = 0;
  }
  // Set again here because the leave timer may already have cleared it; on_drag_data ignores data
  // from any other context.
  s->drag_.context = c;
  s->drag_.dropping = true;
  gtk_drag_get_data(w, c, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void GtkShell::on_drag_data(GtkWidget* w, GdkDragContext* c, gint, gint, GtkSelectionData* data, guint, guint time,
                            gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  // Data of a drag the shell does not follow goes on to the view's own handler.
  if (s->drag_.context != c) return;
  // Keeps the view's own handler from acting on the same data.
  g_signal_stop_emission_by_name(w, "drag-data-received");
  std::vector<std::string> uris;
  g_auto(GStrv) list = gtk_selection_data_get_uris(data);
  for (gchar** u = list; u && *u; ++u) uris.emplace_back(*u);
  std::vector<std::string> paths = paths_from_uris(uris);
  if (s->drag_.dropping) {
    // If the drop comes before the data asked for in on_drag_motion, two replies are due. The
    // first one to arrive finishes the drop and clears the context, so the second is turned away
    // by the context test above.
    bool entered = s->drag_.entered;
    s->drag_ = DragState{};
    // A quick drop may come before "enter" was sent; sending it now keeps the order enter, then
    // drop.
    if (!entered) s->drag_event("enter", &paths);
    s->drag_event("drop", &paths);
    // Reports success without asking the source to delete its files. The TRUE returned by
    // on_drag_drop requires this call.
    gtk_drag_finish(c, TRUE, FALSE, time);
  } else if (!s->drag_.entered) {
    s->drag_.entered = true;
    s->drag_event("enter", &paths);
  }
}

}  // namespace vesmer::shell::gtk
