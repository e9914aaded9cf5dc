// "prefs.json" as the program finds it on disk, whoever wrote it: the reader
// refuses it with a PrefsError or gives preferences that, written compact or
// pretty, read back the same; cleaning them is stable.
#include <cstdint>

#include "fuzz_support.hpp"
#include "state/prefs.hpp"

using namespace kor;
using kor::lib::Prefs;
using kor::lib::PrefsError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Prefs p;
  try {
    p = Prefs::deserialize(fuzz::text_of(data, size));
  } catch (const PrefsError&) {
    return 0;
  }
  try {
    fuzz::require(Prefs::deserialize(p.serialize()) == p, "compact preferences read back otherwise");
    fuzz::require(Prefs::deserialize(p.write_pretty()) == p, "pretty preferences read back otherwise");
  } catch (const PrefsError&) {
    fuzz::require(false, "written preferences are refused");
  }
  Prefs clean = p.sanitize();
  fuzz::require(clean.sanitize() == clean, "cleaning twice changes the preferences");
  return 0;
}
