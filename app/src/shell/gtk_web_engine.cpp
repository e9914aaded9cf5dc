// The web engine set for a single-page application that never browses: no
// page or resource caches worth keeping (every file comes from memory through
// the application's scheme), and memory pressure handled early so that the
// web and network processes give back what the page no longer shows.
#include "shell/gtk_shell_internal.hpp"

namespace kor::lib {

namespace {

// The web process's budget in megabytes: above a third of it the engine
// drops its caches, above half of it it also collects garbage at once and
// frees what it can. It never kills the process.
constexpr guint kWebProcessLimitMb = 384;
constexpr guint kNetworkProcessLimitMb = 96;
constexpr double kPollSeconds = 5;

WebKitMemoryPressureSettings* pressure_settings(guint limit_mb) {
  WebKitMemoryPressureSettings* s = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(s, limit_mb);
  webkit_memory_pressure_settings_set_conservative_threshold(s, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(s, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(s, kPollSeconds);
  return s;
}

}  // namespace

WebKitWebContext* new_web_context() {
  // The network process reads its settings when it starts, so before any context exists.
  WebKitMemoryPressureSettings* network = pressure_settings(kNetworkProcessLimitMb);
  webkit_website_data_manager_set_memory_pressure_settings(network);
  webkit_memory_pressure_settings_free(network);
  WebKitMemoryPressureSettings* web = pressure_settings(kWebProcessLimitMb);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", web, nullptr));
  webkit_memory_pressure_settings_free(web);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

void set_single_page_settings(WebKitSettings* settings) {
  // Nothing is ever navigated back to: no page kept for it.
  webkit_settings_set_enable_page_cache(settings, FALSE);
}

}  // namespace kor::lib
