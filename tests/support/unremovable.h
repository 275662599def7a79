// A directory whose contents cannot be removed, even by root (an immutable
// file inside it); undone on destruction so the temporary directory can go.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace orvod::test {

class Unremovable {
 public:
  explicit Unremovable(std::filesystem::path dir) : dir_(std::move(dir)) {
    writeFile(dir_ / "pinned", "x");
    if (::geteuid() != 0) {
      ok_ = ::chmod(dir_.c_str(), 0500) == 0;
    } else {
      ok_ = std::system(("chattr +i '" + (dir_ / "pinned").string() + "' 2>/dev/null").c_str()) == 0;
    }
  }
  ~Unremovable() {
    if (::geteuid() != 0) {
      ::chmod(dir_.c_str(), 0700);
    } else {
      (void)std::system(("chattr -i '" + (dir_ / "pinned").string() + "' 2>/dev/null").c_str());
    }
  }
  Unremovable(const Unremovable&) = delete;
  Unremovable& operator=(const Unremovable&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

}  // namespace orvod::test
