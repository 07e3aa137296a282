// The page scheme: the page's files served from the built-in assets, and the navigation the
// view is allowed.

#include "shell/gtk_shell.h"

#include <cstring>

#include "shell/assets.h"

namespace vesmer::shell::gtk {

// Answers each request with a full response, errors included: those carry their status, an empty
// body and the same kinds of headers.
void GtkShell::serve(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // An address that does not parse leaves uri null, so host is empty and the request ends as 404
  // below, although the path then becomes the entry page's.
  g_autoptr(GUri) uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  std::string path = uri ? g_uri_get_path(uri) : "";
  // The bare origin stands for the entry page: with a page named "index.html", "/" becomes
  // "/index.html". The type and the policy below are taken from this changed path.
  if (path.empty() || path == "/") path = "/" + entry_.page;

  std::optional<std::string> body;
  int status = 200;
  // A missing method is treated like GET.
  if (method && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    status = 405;
  } else if (host == "app" && ctx_.assets) {
    body = find_asset(*ctx_.assets, path);
    if (!body) status = 404;
  } else {
    status = 404;
  }
  // The bytes point into this string without copying it, so it lives on the heap and is deleted
  // when the last reference to them goes, which may be after this function returns.
  auto* data = new std::string(body ? std::move(*body) : std::string());
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(data->data(), data->size(),
                                                       [](gpointer p) { delete static_cast<std::string*>(p); }, data);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  std::string type(mime_type(path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The header map replaces the response's headers: it must carry the type too, or nosniff
  // refuses the scripts.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (ctx_.assets) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                content_security_policy(*ctx_.assets, path).c_str());
  }
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  // The response takes ownership of the headers, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

// TRUE tells WebKit that the decision has been made here; either use or ignore has been called by
// then.
gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  // A response decision is left to WebKit's default. It is also not a navigation decision, so the
  // cast below would not fit it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view u = uri ? uri : "";
  std::string own = std::string(kOrigin) + "/";
  // The page stays the application's own: no other site, no dropped file, no new window.
  bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                 (u.substr(0, own.size()) == own || u == kOrigin || u == "about:blank");
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    // Requests for a new window end here even for the application's own addresses, as their type
    // is not a navigation action.
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

}  // namespace vesmer::shell::gtk
