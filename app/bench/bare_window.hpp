// The reference the start-up and memory figures are measured against: a bare
// WebKitGTK window of a few lines that loads a static page painting the
// first screen's background and title, and nothing else.
#pragma once

namespace kor::bench {

// Runs the bare window until it is killed; the exit code otherwise.
int run_bare_window(int argc, char** argv);

}  // namespace kor::bench
