// Runs in the web view's own process. A large message reaches the page as pieces of its JSON
// text; each piece can come from the shell as a file descriptor (a sealed memory file) that this
// reads into one byte array kept for the page, which the page's script interface decodes into the
// piece's string (`bytes` in shell.js). A piece run as script costs the page twice the memory (the
// script's source and the string in it), and fresh memory is what the page pays for most.
//
// Messages from the shell:
//   "vesmer.hello"  no parameters: answered "vesmer.hello", so that the shell knows this is here.
//   "vesmer.piece"  (x) the key the page keeps the piece under, and one file descriptor. Answered
//                   "vesmer.piece" with (s): empty once the page has the piece, else why not.

#include <gio/gunixfdlist.h>
#include <jsc/jsc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char* kHello = "vesmer.hello";
constexpr const char* kPiece = "vesmer.piece";
constexpr const char* kContext = "vesmer-context";  // the top frame's script context, on the page
constexpr const char* kBuffer = "vesmer-buffer";    // the byte array the pieces are read into

void answer(WebKitUserMessage* message, const char* problem) {
  webkit_user_message_send_reply(message, webkit_user_message_new(kPiece, g_variant_new("(s)", problem)));
}

// The page's byte array, at least `size` long: one kept for the page and used for every piece, so
// that reading a piece touches no new memory.
JSCValue* buffer_for(WebKitWebPage* page, JSCContext* context, size_t size) {
  auto* buffer = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(page), kBuffer));
  if (buffer && jsc_value_typed_array_get_length(buffer) >= size) return buffer;
  buffer = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
  if (!buffer) return nullptr;
  g_object_set_data_full(G_OBJECT(page), kBuffer, buffer, g_object_unref);
  return buffer;
}

// Reads the piece's memory file into the page's byte array; returns its length, or -1 with
// `problem` set.
gssize read_piece(WebKitWebPage* page, JSCContext* context, WebKitUserMessage* message, JSCValue** buffer,
                  const char** problem) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!fds || g_unix_fd_list_get_length(fds) != 1) {
    *problem = "no text came with the piece";
    return -1;
  }
  int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) {
    *problem = "the piece's descriptor could not be taken";
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    *problem = "the piece's size could not be read";
    return -1;
  }
  const auto size = static_cast<size_t>(st.st_size);
  *buffer = buffer_for(page, context, size);
  gsize length = 0;
  auto* data = *buffer ? static_cast<char*>(jsc_value_typed_array_get_data(*buffer, &length)) : nullptr;
  size_t at = 0;
  while (data && at < size) {
    ssize_t n = pread(fd, data + at, size - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  close(fd);
  if (!data || at != size) {
    *problem = "the piece could not be read";
    return -1;
  }
  return static_cast<gssize>(size);
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (std::strcmp(name, kHello) == 0) {
    webkit_user_message_send_reply(message, webkit_user_message_new(kHello, nullptr));
    return TRUE;
  }
  if (std::strcmp(name, kPiece) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(x)"))) {
    answer(message, "the piece could not be read");
    return TRUE;
  }
  gint64 key = 0;
  g_variant_get(parameters, "(x)", &key);
  auto* context = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kContext));
  g_autoptr(JSCValue) shell = context ? jsc_context_get_value(context, "__VS__") : nullptr;
  if (!shell || !jsc_value_is_object(shell)) {
    answer(message, "the page has no script interface");
    return TRUE;
  }
  const char* problem = nullptr;
  JSCValue* buffer = nullptr;
  const gssize length = read_piece(page, context, message, &buffer, &problem);
  if (length < 0) {
    answer(message, problem);
    return TRUE;
  }
  g_autoptr(JSCValue) result =
      jsc_value_object_invoke_method(shell, "bytes", G_TYPE_DOUBLE, static_cast<double>(key), JSC_TYPE_VALUE, buffer,
                                     G_TYPE_DOUBLE, static_cast<double>(length), G_TYPE_NONE);
  if (JSCException* exception = jsc_context_get_exception(context)) {
    g_autofree char* why = g_strdup(jsc_exception_get_message(exception));
    jsc_context_clear_exception(context);
    answer(message, why);
    return TRUE;
  }
  answer(message, "");
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

// Each document of the page's top frame brings a script context of its own.
void on_window_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  g_object_set_data(G_OBJECT(page), kBuffer, nullptr);
  g_object_set_data_full(G_OBJECT(page), kContext, webkit_frame_get_js_context(frame), g_object_unref);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared), nullptr);
}
