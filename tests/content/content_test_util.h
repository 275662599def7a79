// Small fixtures for the content store tests: the support library's
// temporary directory, scoped environment and sqlite3 command-line tool, and
// the content test data.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.h"
#include "support/sqlite_cli.h"
#include "support/temp_dir.h"

namespace orvod::test {

inline std::filesystem::path contentTestData(const std::string& name) {
  return std::filesystem::path(ORVOD_TEST_DATA) / "content_db" / name;
}

}  // namespace orvod::test
