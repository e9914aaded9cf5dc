// The desktop application: builds the shell and runs its event loop.
#pragma once

#include "shell/gtk_shell.hpp"

namespace kor::lib {

// Never returns while the window is open; the process exit code otherwise.
int run(int argc, char** argv);

// The application context: configuration, the embedded front end and the
// shell's own page scripts with their policy hashes.
AppContext generated_context(const std::vector<AssetFile>& files);

}  // namespace kor::lib
