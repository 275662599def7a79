// The open directories along the path last entered below one root
// directory, so that entering the next path opens only the elements in
// which it differs. Files of a tree come directory by directory, and
// neighbouring directories share their parents: without it, every change of
// directory walks again from the root, at a few system calls per level.
//
// What stands at a kept element's name may change afterwards; the chain
// keeps the directory it opened, as an open descriptor does. Not
// thread-safe: one walker owns one chain.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sys/posix_file.h"

namespace orvod {

class DirChain {
 public:
  // Opens (and makes, where the walker does) the element `name` in the open
  // directory `parent`; `upTo` is the relative path up to and including it,
  // for messages.
  using Step =
      std::function<Result<UniqueFd>(int parent, const std::string& name, std::string_view upTo)>;

  // A descriptor of the directory `rel` below `root`, valid until the next
  // call; `root` itself for "". `rel` is a relative path without empty, "."
  // or ".." elements. Every call of one chain must give the same root.
  // Entering a parent of the kept directories keeps them all; a failed step
  // keeps the elements before it.
  Result<int> enter(int root, std::string_view rel, const Step& step);

 private:
  std::vector<std::string> names_;
  std::vector<UniqueFd> fds_;
};

}  // namespace orvod
