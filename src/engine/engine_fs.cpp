#include "engine/engine_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "download/posix_file.h"

namespace orvod {

bool isSafePathElement(std::string_view value) {
  if (value.empty() || value == "." || value == "..") return false;
  return value.find('/') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

Error checkPathElement(std::string_view what, std::string_view value) {
  if (isSafePathElement(value)) return {};
  std::string shown;
  for (char c : value) {
    if (c == '"' || c == '\\') {
      shown += '\\';
      shown += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      shown += "\\x";
      shown += "0123456789abcdef"[(c >> 4) & 0xf];
      shown += "0123456789abcdef"[c & 0xf];
    } else {
      shown += c;
    }
  }
  return Error(ErrorKind::Parse, "Invalid " + std::string(what) + " \"" + shown + "\"");
}

Error makeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errnoError("mkdir", dir.string(), ENOTDIR);
  }
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto err = makeDirs(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return errnoError("mkdir", dir.string(), errno);
  }
  return {};
}

Error writeFileWithMode(const std::filesystem::path& path, std::string_view data, int mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                     static_cast<mode_t>(mode)));
  if (!fd.valid()) return errnoError("open", path.string(), errno);
  if (auto err = writeAll(fd.get(), data.data(), data.size(), path.string())) return err;
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    return errnoError("chmod", path.string(), errno);
  }
  return closeFile(fd, path.string());
}

}  // namespace orvod
