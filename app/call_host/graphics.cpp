/*
 * Selects Qt Quick's software backend through the environment, unless a backend or device is
 * already named there.
 */
#include "graphics.hpp"

#include <cstdlib>
#include <filesystem>

namespace korhost {

namespace {

// A GPU render node ("/dev/dri/renderD128", ...) in `dri`.
bool has_render_node(const std::filesystem::path& dri) {
  // With an error code, a missing directory gives an empty loop, hence false, instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dri, ec))
    if (e.path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
}

}  // namespace

void paint_on_cpu_without_gpu() {
  if (std::getenv("QT_QUICK_BACKEND") || std::getenv("QMLSCENE_DEVICE")) return;
  if (std::getenv("LIBGL_ALWAYS_SOFTWARE") || !has_render_node("/dev/dri")) setenv("QT_QUICK_BACKEND", "software", 1);
}

}  // namespace korhost
