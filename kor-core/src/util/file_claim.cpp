#include "util/file_claim.hpp"

#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "util/error.hpp"

namespace kor::fsx {

namespace {

std::mutex claims_mu;
std::set<std::string>& claims() {
  static auto* held = new std::set<std::string>();  // lives as long as the process
  return *held;
}

// The links a path's last component may be are followed up to this many.
constexpr int kMaxLinks = 40;

std::string claim_key(std::filesystem::path path) {
  std::error_code ec;
  // A symbolic link to the file names the file (one that points nowhere
  // yet names the file it would make).
  for (int links = 0; links < kMaxLinks && std::filesystem::is_symlink(path, ec); ++links) {
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) break;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::filesystem::path resolved = std::filesystem::weakly_canonical(dir, ec);
  if (ec) resolved = std::filesystem::absolute(dir, ec);
  if (ec) resolved = dir;
  return (resolved / path.filename()).string();
}

}  // namespace

FileClaim FileClaim::take(const std::filesystem::path& path, const std::string& what) {
  std::string key = claim_key(path);
  std::lock_guard lock(claims_mu);
  if (!claims().insert(key).second) throw Error(what + " is already open in this program");
  FileClaim claim;
  claim.key_ = std::move(key);
  return claim;
}

FileClaim::FileClaim(FileClaim&& other) noexcept : key_(std::exchange(other.key_, {})) {}

FileClaim& FileClaim::operator=(FileClaim&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, {});
  }
  return *this;
}

FileClaim::~FileClaim() { release(); }

void FileClaim::release() {
  if (key_.empty()) return;
  std::lock_guard lock(claims_mu);
  claims().erase(key_);
  key_.clear();
}

}  // namespace kor::fsx
