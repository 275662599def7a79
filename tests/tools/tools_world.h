// The real tools side by side: the demo game server as a process on
// 127.0.0.1, and orvo runs (through a pipe or on a pseudo-terminal) that
// start the real daemon, each with a base directory of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "demo_server/demo_site.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "tools/pty_process.h"

namespace orvod::test {

inline std::string orvoBinary() { return ORVO_CLI_BINARY; }
inline std::string demoServerBinary() { return ORVO_DEMO_SERVER_BINARY; }

// Small enough for a quick suite, large enough for several progress reports.
struct DemoSize {
  int files = 150;
  int sizeMb = 3;
  std::uint64_t seed = 7;
};

class DemoServer {
 public:
  explicit DemoServer(DemoSize size = {}, std::vector<std::string> extraArgs = {}) : size_(size) {
    std::vector<std::string> argv = {demoServerBinary(),
                                     "--files", std::to_string(size.files),
                                     "--size-mb", std::to_string(size.sizeMb),
                                     "--seed", std::to_string(size.seed),
                                     "--env-file", envFile().string(),
                                     "--work-dir", (dir_.path() / "work").string()};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    process_ = std::make_unique<ChildProcess>(argv);
    while (auto line = process_->readLine(std::chrono::seconds(60))) {
      const auto colon = line->find(": ");
      if (colon == std::string::npos) continue;
      const std::string key = line->substr(0, colon);
      info_[key] = line->substr(colon + 2);
      if (key == "ready") break;
    }
    if (info_.count("ready") == 0) {
      ADD_FAILURE() << "the demo server did not get ready: " << process_->stderrText();
    }
  }

  // The address of the build in manifest or zip form, as orvo takes it.
  std::string address(const std::string& form) const { return info_.at(form + "-build"); }
  std::filesystem::path envFile() const { return dir_.path() / "demo.env"; }
  const DemoSize& size() const { return size_; }

  // The same site, generated here, to compare installed files with.
  const orvo::demo::DemoSite& expected() {
    if (!expected_) {
      orvo::demo::SiteOptions options;
      options.sample.files = static_cast<std::size_t>(size_.files);
      options.sample.bytes = static_cast<std::uint64_t>(size_.sizeMb) << 20;
      options.sample.seed = size_.seed;
      options.workDir = dir_.path() / "expected";
      expected_ = std::make_unique<orvo::demo::DemoSite>(options);
    }
    return *expected_;
  }

 private:
  DemoSize size_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::map<std::string, std::string> info_;
  std::unique_ptr<orvo::demo::DemoSite> expected_;
};

struct OrvoRun {
  int exitCode = -1;  // -1: did not end in time, or killed by a signal
  std::string out;
  std::string err;
};

// orvo's environment in tests: no proxies, and a server-info API proxy that
// refuses connections, so nothing leaves the machine.
inline std::vector<std::string> orvoEnv() {
  return {"ORVO_INFO_PROXY_BASE=http://127.0.0.1:" + std::to_string(closedPort()) + "/",
          "ORVO_API_TOKEN", "ORVO_ENGINE_VERSION_OVERRIDE", "ORVO_ENGINE_VERSION_LATEST",
          "ORVO_SKIP_HASH", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
          "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "TERM=xterm"};
}

inline std::vector<std::string> orvoArgv(std::vector<std::string> args) {
  args.insert(args.begin(), orvoBinary());
  return args;
}

// orvo with its output going to a pipe.
inline OrvoRun runOrvo(const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  ChildProcess child(orvoArgv(args), orvoEnv());
  child.closeStdin();
  OrvoRun run;
  for (const auto& line : child.readAllLines(timeout)) run.out += line + "\n";
  if (auto st = child.wait(std::chrono::seconds(10)); st && st->exited) run.exitCode = st->code;
  run.err = child.stderrText();
  return run;
}

// orvo on a pseudo-terminal; standard output and error arrive mixed in `out`.
inline OrvoRun runOrvoOnTerminal(const std::vector<std::string>& args) {
  PtyProcess pty(orvoArgv(args), orvoEnv());
  OrvoRun run;
  if (auto st = pty.finish(); st && st->exited) run.exitCode = st->code;
  run.out = pty.output();
  return run;
}

// Every regular file under `dir`, by path relative to it.
inline std::map<std::string, std::string> readTree(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), dir).string()] = readFile(entry.path());
    }
  }
  return files;
}

}  // namespace orvod::test
