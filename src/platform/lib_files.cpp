/*
 * Tests for usable library files and copies them between directories. copyDylibs lists the source,
 * filters the entries through hasFile and hands each one left to copyFile, stopping at the first
 * error; files copied before it stay in place.
 */
#include "platform/lib_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "sys/dir_list.h"
#include "sys/own_files.h"
#include "sys/posix_file.h"

namespace orvod::platform {

bool hasFile(const std::filesystem::path& dir, std::string_view name) {
  if (dir.empty()) return false;
  struct stat st {};
  return ::stat((dir / name).c_str(), &st) == 0 && st.st_size > 0;
}

Error copyFile(const std::filesystem::path& src, const std::filesystem::path& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return errnoError("open", src.native(), errno);
  auto opened = openOwnFile(dst, O_WRONLY | O_TRUNC, 0644);
  if (!opened.ok()) return opened.error();
  UniqueFd out = std::move(*opened);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("read", src.native(), errno);
    }
    if (n == 0) break;
    if (Error e = writeAll(out.get(), buf.data(), static_cast<std::size_t>(n), dst.native());
        !e.ok()) {
      return e;
    }
  }
  // A delayed write error may surface only at close, so the result is checked before the copy
  // counts as done.
  if (Error e = closeFile(out, dst.native()); !e.ok()) return e;
  // The mode given at opening is subject to the umask and does not change an existing file, so it
  // is set again here.
  if (::chmod(dst.c_str(), 0644) != 0) return errnoError("chmod", dst.native(), errno);
  return {};
}

Error copyDylibs(const std::filesystem::path& srcDir, const std::filesystem::path& dstDir) {
  auto entries = listDir(srcDir);
  if (!entries.ok()) return entries.error();
  for (const auto& entry : *entries) {
    if (entry.isDir || !entry.name.ends_with(".dylib")) continue;
    // Listed sizes and types describe a link itself; hasFile looks at its target and so drops
    // dangling links.
    if (!hasFile(srcDir, entry.name)) continue;
    if (Error e = copyFile(srcDir / entry.name, dstDir / entry.name); !e.ok()) return e;
  }
  return {};
}

}  // namespace orvod::platform
