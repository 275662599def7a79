/*
 * Searches directory trees for the first entry that satisfies a test. One recursive walk does the
 * lookup, and the general searches differ in the predicate they hand it. The bundle search goes
 * over the sorted names of one directory and runs those searches inside each bundle. Sorting makes
 * the result independent of the order in which the file system lists entries.
 */
#include "sys/fs_search.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "core/strings.h"

namespace orvod {
namespace {

namespace fs = std::filesystem;

using Test = std::function<bool(const Path& path, const struct stat& st)>;

// Sorted names of the entries of `dir`; empty when it cannot be listed.
std::vector<std::string> sortedNames(const Path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // An error while advancing ends the loop, and the names gathered up to then are still used.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Depth-first walk; returns the first non-directory entry passing `test`.
std::optional<Path> walk(const Path& path, const Test& test) {
  struct stat st;
  // lstat describes a link itself, so a link to a directory goes to the test as a file and a cycle
  // of links cannot trap the recursion.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode)) {
    if (test(path, st)) return path;
    return std::nullopt;
  }
  for (const auto& name : sortedNames(path)) {
    if (auto found = walk(path / name, test)) return found;
  }
  return std::nullopt;
}

bool nameEndsWithIgnoreCase(const Path& path, std::string_view ext) {
  std::string name = toLowerAscii(path.filename().string());
  std::string suffix = toLowerAscii(ext);
  // The size check comes first to keep the subtraction from wrapping: "a" against ".dll" would
  // compute 1 - 4 on unsigned values.
  return name.size() >= suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::optional<Path> findFirstFileWithExtSkip(const Path& root, std::string_view ext,
                                             const SkipFn& skip) {
  return walk(root, [&](const Path& p, const struct stat&) {
    // The walk asks about non-directories alone, so `skip` can reject a file but cannot prune a
    // directory.
    if (skip && skip(p)) return false;
    return nameEndsWithIgnoreCase(p, ext);
  });
}

std::optional<Path> findFirstFileWithExt(const Path& root, std::string_view ext) {
  return findFirstFileWithExtSkip(root, ext, nullptr);
}

std::optional<Path> findFirstFileByName(const Path& root, std::string_view name) {
  return walk(root, [&](const Path& p, const struct stat&) { return p.filename() == name; });
}

std::optional<Path> findFirstExecutable(const Path& root) {
  return walk(root, [](const Path&, const struct stat& st) { return (st.st_mode & 0111) != 0; });
}

std::optional<Path> findFirstFile(const Path& root) {
  return walk(root, [](const Path&, const struct stat&) { return true; });
}

std::optional<Path> findZendroMacExecutable(const Path& engineDir) {
  for (const auto& name : sortedNames(engineDir)) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".app") != 0) continue;
    struct stat st;
    Path bundle = engineDir / name;
    if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    Path programDir = bundle / "Contents" / "MacOS";
    Path client = programDir / "Zendro.Client";
    // Unlike the walk, stat follows a link, so a linked client counts when its target exists.
    if (::stat(client.c_str(), &st) == 0) return client;
    if (auto exe = findFirstExecutable(programDir)) return exe;
    if (auto file = findFirstFile(programDir)) return file;
  }
  return std::nullopt;
}

}  // namespace orvod
