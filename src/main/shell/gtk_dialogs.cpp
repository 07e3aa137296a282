// The file dialogs (answered by the test provider under automation), and keep-awake.

#include "shell/gtk_shell.h"

namespace vesmer::shell::gtk {

namespace {

// A case-insensitive glob for one extension: "wav" -> "*.[wW][aA][vV]".
std::string extension_pattern(const std::string& ext) {
  // Only ASCII letters get a two-case bracket; digits and other characters are copied as they are,
  // so "mp3" becomes "*.[mM][pP]3".
  std::string p = "*.";
  for (char ch : ext) {
    if (g_ascii_isalpha(ch)) {
      p += '[';
      p += g_ascii_tolower(ch);
      p += g_ascii_toupper(ch);
      p += ']';
    } else {
      p += ch;
    }
  }
  return p;
}

// One dialog on its way to an answer. It lives on the stack of the thread that called show_dialog;
// the promise is used only when that thread is not the main one.
struct NativeDialog {
  GObjectPtr<GtkFileChooserNative> chooser;
  std::promise<DialogResult> done;
};

// Reads the chooser's answer, so it must run while the chooser is still alive. Any response but
// accept returns the result as constructed, with no paths.
DialogResult chooser_result(GtkFileChooser* chooser, gint response) {
  DialogResult result;
  if (response != GTK_RESPONSE_ACCEPT) return result;
  result.cancelled = false;
  g_autoslist(GFile) files = gtk_file_chooser_get_files(chooser);
  for (GSList* f = files; f; f = f->next) {
    // The path's own bytes: a file is written where the user chose, even when its name is
    // not UTF-8.
    if (g_autofree gchar* path = g_file_get_path(G_FILE(f->data))) {
      result.paths.emplace_back(path);
    } else {
      // A chosen file without a local path is told by its URI in a list of its own, so that paths
      // holds only what can be opened as a path.
      g_autofree gchar* uri = g_file_get_uri(G_FILE(f->data));
      result.not_local.emplace_back(uri ? uri : "");
    }
  }
  return result;
}

}  // namespace

// Blocks the caller until the dialog is answered, on whichever thread it is called. Under
// automation no dialog opens and the next prepared answer is taken instead.
DialogResult GtkShell::show_dialog(const DialogSpec& spec) {
  if (automation_) {
    std::lock_guard lock(test_dialogs_mutex_);
    DialogResult result;
    if (test_dialogs_.empty()) return result;
    Json answer = std::move(test_dialogs_.front());
    test_dialogs_.pop_front();
    // Strings in the array become paths and other elements are skipped: ["/a.wav", 5] gives one
    // path, and [] an accepted dialog with none. An answer that is not an array leaves the result
    // as constructed.
    if (answer.is_array()) {
      result.cancelled = false;
      for (auto& p : answer) {
        if (p.is_string()) result.paths.push_back(p.get<std::string>());
      }
    }
    return result;
  }

  // Builds the chooser but does not show it, since the two ways of waiting below show it
  // differently. It calls GTK, so it runs on the main thread.
  auto open = [&](NativeDialog* d) {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    if (spec.kind == DialogKind::pick_folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    if (spec.kind == DialogKind::save_file) action = GTK_FILE_CHOOSER_ACTION_SAVE;
    d->chooser.reset(gtk_file_chooser_native_new(spec.title.empty() ? nullptr : spec.title.c_str(), window_, action,
                                                 nullptr, nullptr));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d->chooser.get());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d->chooser.get()), TRUE);
    // Remote locations may be picked too, which is why chooser_result has to deal with files that
    // have no path.
    gtk_file_chooser_set_local_only(chooser, FALSE);
    gtk_file_chooser_set_select_multiple(chooser, spec.kind == DialogKind::open_files);
    if (spec.kind == DialogKind::save_file) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!spec.proposed_name.empty()) gtk_file_chooser_set_current_name(chooser, spec.proposed_name.c_str());
    }
    if (!spec.start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, spec.start_folder.c_str());
    for (const DialogFilter& f : spec.filters) {
      // The chooser takes ownership of the filter when it is added, so nothing is released here.
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
  };

  // Waiting on the future here would block the very loop that has to deliver the response, so on
  // the main thread the dialog runs a nested loop.
  if (std::this_thread::get_id() == main_) {
    NativeDialog d;
    open(&d);
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(d.chooser.get()));
    return chooser_result(GTK_FILE_CHOOSER(d.chooser.get()), response);
  }
  NativeDialog d;
  auto future = d.done.get_future();
  // This returns once the dialog is shown, not when it is answered; the wait is on the future
  // below. Capturing d by reference holds because the caller's frame stays until that wait ends.
  on_main([&] {
    open(&d);
    // The dialog is the response handler's to let go, on the main thread.
    GtkFileChooserNative* chooser = d.chooser.release();
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer p) {
                       GObjectPtr<GtkNativeDialog> owned(dialog);
                       // The result is read before the promise is set. Setting it wakes the
                       // waiting thread, whose return ends the life of d, so p must not be used
                       // after this line.
                       static_cast<NativeDialog*>(p)->done.set_value(chooser_result(GTK_FILE_CHOOSER(dialog), response));
                     }),
                     &d);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  return future.get();
}

// Counted on the main thread, so switching on and off keeps the order of the calls.
void GtkShell::keep_awake_begin() {
  on_main([&] {
    // A cookie of 0 means that no inhibition is held; the test keeps a second one from overwriting
    // a cookie that is still needed for the release.
    if (!awake_.begin() || inhibit_cookie_ != 0) return;
    auto flags = static_cast<GtkApplicationInhibitFlags>(GTK_APPLICATION_INHIBIT_SUSPEND | GTK_APPLICATION_INHIBIT_IDLE);
    inhibit_cookie_ = gtk_application_inhibit(app_, window_, flags, "Transcribing");
  });
}

void GtkShell::keep_awake_end() {
  on_main([&] {
    if (!awake_.end() || inhibit_cookie_ == 0) return;
    gtk_application_uninhibit(app_, inhibit_cookie_);
    // Cleared so that the next begin can take a new inhibition and a further end does not release
    // this one twice.
    inhibit_cookie_ = 0;
  });
}

}  // namespace vesmer::shell::gtk
