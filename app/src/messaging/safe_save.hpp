// Writing a received file to a place the user chose without ever losing the
// file already there: the data goes to a private sibling, which replaces the
// target only once it is complete and on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace kor::lib {

class SafeSave {
 public:
  // Removes the parts that killed saves left in the target's folder, then
  // creates the sibling "<target>.<pid>-<n>.part" (fsx::unique_writer_sibling)
  // exclusively, mode 0600, never through a symbolic link, and holds it
  // locked until it is closed. Error "file_unwritable".
  explicit SafeSave(std::filesystem::path target);
  // Removes the sibling unless it was committed.
  ~SafeSave();
  SafeSave(const SafeSave&) = delete;
  SafeSave& operator=(const SafeSave&) = delete;

  // Appends all of the bytes; error "file_unwritable".
  void write(const std::uint8_t* data, std::size_t n);
  // Forces the data to disk, closes the sibling and renames it over the
  // target, then syncs the folder. Error "file_unwritable": the sibling is
  // removed when the sync failed and left in place when only the rename did.
  void commit();

  const std::filesystem::path& part() const { return part_; }

 private:
  std::filesystem::path target_;
  std::filesystem::path part_;
  int fd_ = -1;
  bool keep_ = false;
};

}  // namespace kor::lib
