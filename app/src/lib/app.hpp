// The desktop application: builds the shell and runs its event loop.
#pragma once

namespace kor::lib {

// Never returns while the window is open; the process exit code otherwise.
int run(int argc, char** argv);

}  // namespace kor::lib
