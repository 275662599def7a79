// Finding the engine's client program and making it runnable.
#include "launch/engine_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvod::launch {
namespace {

namespace fs = std::filesystem;

// The program has priority over the assembly, and the quarantine mark is cleared for the program
// only. With neither, the error names the program's path.
TEST(EngineLookupTest, ProgramThenAssemblyThenNothing) {
  // A single execute bit is enough: 0740 stays 0740, while 0644 has none and becomes 0755.
  struct Case {
    const char* name;
    int exeMode;  // 0: no program
    bool dll;
    int wantMode;  // of the program afterwards
    bool wantQuarantine;
  } cases[] = {
      {"program without execute bits is made runnable", 0644, true, 0755, true},
      {"program with an execute bit is left alone", 0740, false, 0740, true},
      {"assembly at the top, untouched", 0, true, 0, false},
      {"neither", 0, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto engine = dir / "engines/1.0";
    const auto exe = engine / "Orvo Haven.app/Contents/MacOS/Zendro.Client";
    const auto calls = dir / "xattr.calls";
    // The quarantine command records its arguments.
    test::writeFile(dir / "bin/xattr", "#!/bin/sh\necho \"$@\" >> '" + calls.string() + "'\n", 0755);
    test::ScopedEnv env;
    // The test's own directory comes first, so its xattr is found before one the system may have.
    env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    fs::create_directories(engine);
    if (c.exeMode != 0) test::writeFile(exe, "program", c.exeMode);
    if (c.dll) test::writeFile(engine / "Zendro.Client.dll", "assembly");

    auto got = prepareEngineExecutable(engine.string(), exe.string());
    if (c.exeMode != 0) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, exe.string());
      // The mask keeps the nine permission bits, so the value compares directly with the octal
      // numbers in the table.
      EXPECT_EQ(static_cast<int>(fs::status(exe).permissions() & fs::perms::all), c.wantMode);
    } else if (c.dll) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, (engine / "Zendro.Client.dll").string());
    } else {
      EXPECT_EQ(got.error().message(), "Engine executable not found: " + exe.string());
    }
    // Read right after the call returns, so the command must have finished by then and not still
    // run in the background.
    EXPECT_EQ(fs::exists(calls), c.wantQuarantine);
    if (c.wantQuarantine) {
      // Comparing the whole text proves a single run, aimed at the engine directory rather than
      // the program.
      EXPECT_EQ(test::readFile(calls), "-dr com.apple.quarantine " + engine.string() + "\n");
    }
  }
}

TEST(EngineLookupTest, MissingQuarantineCommandIsIgnored) {
  test::TempDir dir;
  test::ScopedEnv env;
  // This directory does not exist, so the search for xattr finds nothing.
  env.set("PATH", (dir / "empty").string());
  clearQuarantine(dir.path().string());  // nothing to run: no error, no hang
  test::writeFile(dir / "e/prog", "x", 0755);
  // Clearing the mark is an extra: when it cannot run, the program is still accepted.
  EXPECT_TRUE(prepareEngineExecutable((dir / "e").string(), (dir / "e/prog").string()).ok());
}

}  // namespace
}  // namespace orvod::launch
