// The sqlite3 command-line tool, for reading and writing a database the way
// another program would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"

namespace orvod::test {

// Runs `script` through the sqlite3 command-line tool on `db`; gives its
// standard output, or fails the test when the tool fails.
inline std::string runSqliteCli(const std::filesystem::path& db, const std::string& script) {
  ChildProcess cli({"/usr/bin/sqlite3", "-bail", db.string()});
  cli.write(script);
  cli.closeStdin();
  std::string out;
  for (const auto& line : cli.readAllLines()) out += line + "\n";
  const auto status = cli.wait();
  EXPECT_TRUE(status && status->exited && status->code == 0)
      << "sqlite3 failed: " << cli.stderrText();
  return out;
}

}  // namespace orvod::test
