// The local server's terminal: one administrator command per line, each
// answered with text (an unknown command with a pointer to "help").
#pragma once

#include <string>

#include "administration.hpp"

namespace kor::localserver {

// The answer to one typed line (without its line feed); empty for an empty line.
std::string console_answer(orgserver::Administration& admin, const std::string& line);

}  // namespace kor::localserver
