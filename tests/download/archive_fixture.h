// Helpers for the archive tests: a scratch directory per test, shell commands
// run inside it (the archives are made by the real zip and tar), and small
// file readers and writers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace orvod::test {

namespace fs = std::filesystem;

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvod-archive-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    std::error_code ec;
    // Make read-only leftovers removable first.
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(root_, ec);
  }

  fs::path path(std::string_view rel) const { return root_ / rel; }

  // Runs `command` with sh inside the scratch directory; fails the test when it
  // does not exit with 0.
  void sh(const std::string& command) const {
    std::string full = "cd '" + root_.string() + "' && (" + command + ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << command;
  }

  static void writeFile(const fs::path& p, std::string_view data, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    ::chmod(p.c_str(), mode);
  }

  static std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Permission bits of `p` (links not followed); -1 when it does not exist.
  static int modeOf(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
  }

  static ino_t inodeOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // Replaces every occurrence of `from` by `to` (same length) in file `p`:
  // used to give entries names the archivers refuse to write.
  static void patchBytes(const fs::path& p, std::string_view from, std::string_view to) {
    ASSERT_EQ(from.size(), to.size());
    std::string data = readFile(p);
    std::size_t count = 0;
    for (std::size_t pos = data.find(from); pos != std::string::npos;
         pos = data.find(from, pos + to.size())) {
      data.replace(pos, from.size(), to);
      ++count;
    }
    ASSERT_GT(count, 0u) << from;
    writeFile(p, data);
  }

  // Flips the bits of the byte at `offset` (negative: from the end).
  static void flipByte(const fs::path& p, long offset) {
    std::string data = readFile(p);
    std::size_t at = offset >= 0 ? static_cast<std::size_t>(offset)
                                 : data.size() - static_cast<std::size_t>(-offset);
    ASSERT_LT(at, data.size());
    data[at] = static_cast<char>(~data[at]);
    writeFile(p, data);
  }

  fs::path root_;
  mode_t oldMask_ = 022;
};

}  // namespace orvod::test
