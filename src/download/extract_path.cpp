/*
 * Turns archive entry names into paths relative to a target directory, working on text alone.
 * containedEntryPath returns an already clean name as it stands; otherwise it runs both the target
 * and the joined path through cleanPath and compares the results as strings, which works only
 * because both were cleaned by the same rules.
 */
#include "download/extract_path.h"

#include <vector>

#include <fmt/core.h>

namespace orvod {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // After the last element pos is size() + 1, which ends the loop; a trailing slash yields one
  // more empty part, skipped below. "a//b/../c/" leaves the parts a and c, giving "a/c".
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with no element to cancel stays in a relative path, so "../../a" is unchanged, but
      // is dropped in a rooted one, so "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) return ".";
  return out;
}

// The result is a view into the caller's text, or a literal ".", so it must not outlive the
// storage behind `name`.
std::string_view lastPathElement(std::string_view name) {
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return name;
  std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

Result<std::string> containedEntryPath(std::string_view targetDir, std::string_view entryName) {
  // Most names are clean already: below any target, they are their own
  // destination.
  if (isCleanRelativePath(entryName)) return std::string(entryName);
  if (targetDir.empty()) targetDir = ".";
  const std::string target = cleanPath(targetDir);
  std::string joined(targetDir);
  joined.push_back('/');
  joined.append(entryName);
  const std::string dest = cleanPath(joined);

  auto refuse = [&] { return errEntryOutsideTarget(entryName); };

  if (dest == target) return std::string();
  if (target == ".") {
    // A relative current-directory target: anything not climbing out is inside.
    if (dest == ".." || dest.starts_with("../") || dest.starts_with("/")) return refuse();
    return dest;
  }
  if (target == "/") return dest.substr(1);
  // The slash test keeps out siblings that share a prefix: with target "out", the entry
  // "../out2/x" cleans to "out2/x" and is refused, while "../out/x" cleans to "out/x" and gives
  // "x".
  if (dest.size() > target.size() && dest.starts_with(target) && dest[target.size()] == '/') {
    return dest.substr(target.size() + 1);
  }
  return refuse();
}

bool isCleanRelativePath(std::string_view entryName) {
  if (entryName.empty() || entryName.front() == '/') return false;
  for (std::size_t pos = 0;;) {
    const std::size_t end = entryName.find('/', pos);
    const std::string_view part =
        entryName.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    pos = end + 1;
  }
}

Error errEntryOutsideTarget(std::string_view entryName) {
  return Error(ErrorKind::Other,
               fmt::format("illegal file path in archive: {:?} is outside the target directory",
                           entryName));
}

}  // namespace orvod
