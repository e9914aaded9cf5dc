// The shell's own URI schemes: the application's scheme serves the embedded
// front end, "koradmin" hands the administration console's requests to its
// router and its answers back to the console's web view.
#include "admin/window.hpp"
#include "shell/gtk_shell_internal.hpp"

namespace kor::lib {

namespace {

std::string page_origin(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!uri) return std::string(kAppOrigin);
  std::string u = uri;
  auto scheme_end = u.find("://");
  if (scheme_end == std::string::npos) return std::string(kAppOrigin);
  auto host_end = u.find('/', scheme_end + 3);
  return u.substr(0, host_end);
}

// Answers the request with the asset's status, body and headers. g_bytes_new copies the body, so
// `r` need not outlive the call.
void finish_with(WebKitURISchemeRequest* request, const AssetResponse& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  // The response takes ownership of `headers`, which is why they are not released below with the
  // other objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Hands an administration console answer back to its web view: exactly the
// given headers (a 403 carries none).
void finish_admin(WebKitURISchemeRequest* request, const admin::Response& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    // WebKit takes the content type separately from the headers. The comparison is exact, so only
    // the lower-case name sets it.
    if (name == "content-type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The request of the console's web view as the router sees it. Bodies larger
// than the bound are cut off at it (the server refuses what it cannot read).
admin::Request admin_request_of(WebKitURISchemeRequest* request) {
  // 16u << 20 is 16777216 bytes. The size is tested after each append, so a body can pass the
  // bound by less than one 16384-byte buffer.
  constexpr gsize kMaxBody = 16u << 20;
  admin::Request req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  req.uri = uri ? uri : "";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) req.headers.emplace_back(name, value);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char buf[16384];
    for (;;) {
      gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
      // Zero is the end of the body and a negative count is a read error; either way, what was
      // read so far is kept.
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
      if (req.body.size() >= kMaxBody) break;
    }
    // The body stream is handed over with a reference of its own, unlike the headers, which stay
    // with the request.
    g_object_unref(body);
  }
  return req;
}

void scheme_cb(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkShell*>(self)->on_scheme_request(request);
}

void admin_scheme_cb(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkShell*>(self)->on_admin_scheme_request(request);
}

}  // namespace

// Both schemes keep `this` as a raw pointer, so the shell must outlive the requests of this web
// context. Both count as secure, but only the application's scheme is enabled for cross-origin
// requests.
void GtkShell::register_schemes() {
  webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(), scheme_cb, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, "koradmin", admin_scheme_cb, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(sm, "koradmin");
}

// Passes the application's origin and that of the asking page separately to serve_asset, and
// finishes the request before returning.
void GtkShell::on_scheme_request(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse r =
      serve_asset(ctx_.assets, uri ? uri : "", kAppOrigin, page_origin(view), ctx_.config->csp);
  finish_with(request, r);
}

// Finds which window asks, then lets the router answer through a callback, possibly after this
// method has returned.
void GtkShell::on_admin_scheme_request(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::string label;
  // The label is found by comparing view pointers. It stays empty when no window owns the view,
  // and is passed on like that.
  for (const auto& [l, w] : windows_) {
    if (w->view == view) label = l;
  }
  // Without an application object there is no router to ask, so the console gets a bare 503 at
  // once.
  if (!app_) {
    finish_admin(request, admin::Response{503, {}, {}});
    return;
  }
  // The responder may run on any thread; the answer is handed over on the
  // main loop, which keeps the request alive until then.
  g_object_ref(request);
  // Each call gives back the one reference taken above, so the responder has to be called exactly
  // once: a second call would finish the request again and release a reference it does not hold,
  // and no call would leave the request open and never freed.
  admin::Responder respond = [this, request](admin::Response r) {
    run_on_main([request, r = std::move(r)] {
      finish_admin(request, r);
      g_object_unref(request);
    });
  };
  // The request is copied into plain strings here, before the router runs, so the router works
  // without touching WebKit objects.
  admin::on_scheme_request(*app_, label, admin_request_of(request), std::move(respond));
}

}  // namespace kor::lib
