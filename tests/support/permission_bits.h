// Running a check with the file permission bits in force, also as root: root
// passes over them through its CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH
// capabilities, and CI runs the tests as root.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace orvod::test {

// Runs `check` in a forked child that has given up both capabilities (for
// good: effective, permitted and inheritable sets), and returns the text it
// returned. Nothing when the child could not give them up (a sandbox that
// forbids capset); the caller then skips. A child that dies or fails to
// report fails the current test and gives "".
// `check` must not use test assertions: they would be lost with the child.
std::optional<std::string> withPermissionBitsEnforced(const std::function<std::string()>& check);

}  // namespace orvod::test
