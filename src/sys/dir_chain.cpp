/*
 * Compares the new path with the kept names element by element, cuts both stacks at the first
 * difference and opens the rest one directory at a time.
 */
#include "sys/dir_chain.h"

#include <fmt/core.h>

namespace orvod {

Result<int> DirChain::enter(int root, std::string_view rel, const Step& step) {
  std::size_t level = 0;
  std::size_t pos = 0;
  // The kept elements the path shares.
  while (pos < rel.size() && level < names_.size()) {
    std::size_t end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(pos, end - pos) != names_[level]) break;
    ++level;
    pos = end + 1;
  }
  // A path within the kept ones keeps them all.
  if (pos >= rel.size()) return level == 0 ? root : fds_[level - 1].get();
  // With "a/b/c" kept, entering "a/x" stops at level 1: the descriptors of "b" and "c" close, then
  // "x" is opened in "a".
  names_.resize(level);
  fds_.resize(level);
  while (pos < rel.size()) {
    std::size_t end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    std::string name(rel.substr(pos, end - pos));
    if (name.empty() || name == "." || name == "..") {
      return Error(ErrorKind::Io, fmt::format("open {}: not a clean relative path", rel));
    }
    auto fd = step(fds_.empty() ? root : fds_.back().get(), name, rel.substr(0, end));
    if (!fd.ok()) return fd.error();
    // Pushed only after the step succeeded, so names_ and fds_ keep equal lengths on failure.
    names_.push_back(std::move(name));
    fds_.push_back(std::move(*fd));
    pos = end + 1;
  }
  return fds_.back().get();
}

}  // namespace orvod
