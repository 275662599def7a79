#include "engine/engine_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/strings.h"
#include "sys/own_files.h"
#include "sys/posix_file.h"

namespace orvod {

bool isSafePathElement(std::string_view value) {
  if (value.empty() || value == "." || value == "..") return false;
  // Blanks around a name are refused too: " .. " would name a directory that
  // code trimming the name later never finds again.
  if (trimSpace(value) != value) return false;
  return value.find('/') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

Error checkPathElement(std::string_view what, std::string_view value) {
  if (isSafePathElement(value)) return {};
  std::string shown;
  for (char c : clipText(value)) {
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

Error writeFileWithMode(const std::filesystem::path& path, std::string_view data, int mode) {
  // A link or a second name planted at `path` is replaced, never written through.
  auto opened = openOwnFile(path, O_WRONLY | O_TRUNC, static_cast<mode_t>(mode));
  if (!opened.ok()) return opened.error();
  UniqueFd fd = std::move(*opened);
  if (auto err = writeAll(fd.get(), data.data(), data.size(), path.string()); !err.ok()) return err;
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    return errnoError("chmod", path.string(), errno);
  }
  return closeFile(fd, path.string());
}

}  // namespace orvod
