// Showing a file in the file manager, and opening links and folders.

#include "shell/gtk_shell.h"

namespace vesmer::shell::gtk {

namespace {

OpenFailure open_failure(const GError* error) {
  OpenFailure failure;
  failure.text = error ? error->message : "unknown error";
  // GIO's answer when no application is registered for the address or the folder.
  failure.no_handler = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
  return failure;
}

}  // namespace

Result<void, OpenFailure> GtkShell::open_uri(const std::string& uri) {
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return fail(open_failure(error));
  return {};
}

Result<void, OpenFailure> GtkShell::reveal_in_folder(const std::string& path) {
  g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
  if (!g_file_query_exists(file, nullptr)) return fail(OpenFailure{false, "No such file or folder: " + path});
  g_autofree gchar* file_uri = g_file_get_uri(file);
  g_autoptr(GFile) parent = g_file_get_parent(file);

  g_autoptr(GError) error = nullptr;
  if (g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    const gchar* uris[] = {file_uri, nullptr};
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply) return {};
  }
  // No file manager on the bus: open the folder that holds it.
  OpenFailure shown = open_failure(error);
  if (!parent) return fail(shown);
  g_autofree gchar* folder_uri = g_file_get_uri(parent);
  auto opened = open_uri(folder_uri);
  if (opened) return {};
  return fail(OpenFailure{opened.error().no_handler, shown.text + "; " + opened.error().text});
}

}  // namespace vesmer::shell::gtk
