// The web engine set for a single-page application that never browses: no
// page or resource caches worth keeping (every file comes from memory through
// the application's scheme), memory pressure handled early so that the web
// and network processes give back what the page no longer shows, a script
// engine that collects its whole heap each time and leaves out its top
// compiler tier, scrolling lists painted with their page rather than in
// layers of their own, and pages painted on the CPU, in one piece, where
// there is no GPU to paint them.
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "shell/gtk_shell.hpp"
#include "shell/gtk_shell_internal.hpp"

namespace kor::lib {

namespace {

// The web process's budget in megabytes: above a third of it the engine
// drops its caches, above half of it it also collects garbage at once and
// frees what it can. It never kills the process. The engine otherwise lets
// garbage pile up to the higher mark: with a 1000-message conversation open
// the process's own memory stays near 120 MB with this budget, where it
// swung between 140 and 220 MB with 384.
constexpr guint kWebProcessLimitMb = 256;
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

// A GPU render node ("/dev/dri/renderD128", ...) in `dri`.
bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dri, ec))
    if (e.path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
}

// Turns one of the engine's features, named by its identifier, on or off.
void set_feature(WebKitSettings* settings, const char* identifier, bool on) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(all, i);
    if (std::strcmp(webkit_feature_get_identifier(feature), identifier) == 0)
      webkit_settings_set_feature_enabled(settings, feature, on ? TRUE : FALSE);
  }
  webkit_feature_list_unref(all);
}

}  // namespace

void paint_on_cpu_without_gpu() {
  // Without a render node the engine's GPU painting runs on Mesa's software
  // rasterizer, several times slower than its own CPU painting: on a virtual
  // display a full window takes seconds instead of a fraction of one. A
  // choice the user made in the environment stays as it is.
  if (std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) return;
  if (std::getenv("LIBGL_ALWAYS_SOFTWARE") || !has_render_node("/dev/dri"))
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

void set_script_engine_options() {
  // With generational collection the script engine mostly collects only what
  // was made since its last collection, and the rows and lists of a screen
  // that lived through one stay until a rare whole collection, holding the
  // engine's own memory for their elements: with a long conversation open,
  // memory grew by most of a megabyte for each conversation opened until one
  // came. The page's heap is a few tens of megabytes, so a whole collection
  // costs little more, and most of its marking runs beside the page.
  setenv("JSC_useGenerationalGC", "false", 0);
  // The engine's fourth tier compiles code that has run for long, such as a
  // computation's inner loop, with its largest compiler; a page that answers
  // clicks, keys and events gains little from it, and its compiler and code
  // held about 9 MB of the signed-in first screen. The three tiers below it
  // (the interpreter and the two faster compilers) stay.
  setenv("JSC_useFTLJIT", "false", 0);
  // The engine reads these from the environment of the web process, which
  // inherits this one's; a value the user set is left alone.
}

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
  // The page's scrolling lists are painted with the page instead of each in
  // layers of its own with tiles beyond what shows; tiles the page no longer
  // shows are dropped at once.
  set_feature(settings, "AsyncOverflowScrolling", false);
  set_feature(settings, "TemporaryTileCohortRetention", false);
  // Painted on the CPU, a page gains nothing from composited layers: each
  // would hold its own tiles and be put together once more on Mesa's
  // software rasterizer. The page is painted in one piece instead (the
  // signed-in first screen's web process then holds about a third less).
  const char* cpu = std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  if (cpu && std::strcmp(cpu, "0") != 0)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace kor::lib
