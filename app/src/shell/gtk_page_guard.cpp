// What a window's page may do beyond showing itself: which navigations and
// new windows it may start, and which capture permissions it gets.
#include "shell/gtk_shell_internal.hpp"
#include "shell/media_access.hpp"

namespace kor::lib {

namespace {

// Returning TRUE tells WebKit that the decision is made here; FALSE leaves it to WebKit's default
// handling. A window without an allow_navigation callback therefore gets the default for
// everything, new windows included.
gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  if (!w->allow_navigation) return FALSE;
  // New windows are refused whatever their target, without asking the callback.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* target = webkit_navigation_action_get_request(action);
    const char* uri = target ? webkit_uri_request_get_uri(target) : nullptr;
    // A missing address counts as refused, and the test comes first so that the callback never
    // receives null.
    if (!uri || !w->allow_navigation(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean permission_cb(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  // Capture as the window's label allows; every other permission is refused.
  auto* w = static_cast<GtkShell::Window*>(data);
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    MediaRequest asked;
    asked.microphone = webkit_user_media_permission_is_for_audio_device(media);
    asked.camera = webkit_user_media_permission_is_for_video_device(media);
    asked.display = webkit_user_media_permission_is_for_display_device(media);
    // One request can ask for microphone and camera together, and it is allowed or denied as a
    // whole, so the flags are judged in one call.
    allow = media_request_allowed(w->label, is_local_page(view), asked);
  }
  if (allow) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

// Both handlers keep `w` as a raw pointer, so the window record must outlive the signals of its
// view.
void GtkShell::guard_page(Window* w) {
  g_signal_connect(w->view, "permission-request", G_CALLBACK(permission_cb), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(decide_policy_cb), w);
}

}  // namespace kor::lib
