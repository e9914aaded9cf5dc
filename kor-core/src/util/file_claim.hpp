// One holder per file in this process: a claim taken on a path before the
// file is read, given back when the claim is released or destroyed. A second
// claim on the same file while the first is held is refused, so two copies of
// one state never write the same file in turn.
//
//   FileClaim claim = FileClaim::take(dir / "mls.secret", "the MLS state");
//   ...                 // the only holder until
//   claim.release();    // (or the claim's destruction)
#pragma once

#include <filesystem>
#include <string>

namespace kor::fsx {

class FileClaim {
 public:
  FileClaim() = default;
  // Claims `path` (symbolic links to the file followed and its folder
  // resolved, so that two spellings of one file are one claim). Errors:
  // "<what> is already open in this program".
  static FileClaim take(const std::filesystem::path& path, const std::string& what);
  FileClaim(FileClaim&& other) noexcept;
  FileClaim& operator=(FileClaim&& other) noexcept;
  FileClaim(const FileClaim&) = delete;
  FileClaim& operator=(const FileClaim&) = delete;
  ~FileClaim();

  bool held() const { return !key_.empty(); }
  void release();

 private:
  std::string key_;
};

}  // namespace kor::fsx
