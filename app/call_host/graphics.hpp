// How the host's window paints: on a machine without a GPU, on the CPU.
#pragma once

namespace korhost {

// Without a GPU render node (or with Mesa told to render in software), Qt
// Quick's OpenGL scene graph, which shows the page, runs on Mesa's software
// rasterizer, and so does Chromium's compositor inside this process: its
// rasterizer's buffers and threads weigh more than the window they paint.
// Qt Quick's software scene graph then paints on the CPU itself, and Qt
// WebEngine composites the page in software with it. A choice made in the
// environment stays. To be called before the application object exists.
void paint_on_cpu_without_gpu();

}  // namespace korhost
