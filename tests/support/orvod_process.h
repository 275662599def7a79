// The real daemon under test, started with its own base directory and driven
// through its standard input and output like the front end drives it.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace orvod::test {

class OrvodProcess {
 public:
  // `env`: extra "NAME=value" entries for the daemon's environment;
  // `binary`: the daemon's executable when not the one just built;
  // `baseDir`: a base directory to share with another daemon (by default
  // one of its own, removed with it).
  explicit OrvodProcess(const std::vector<std::string>& env = {}, const std::string& binary = "",
                        const std::filesystem::path& baseDir = {});

  ChildProcess& child() { return *child_; }
  const std::filesystem::path& baseDir() const { return baseDir_; }

  // Sends one line (a line feed is added).
  void send(const std::string& line);
  void sendJson(const nlohmann::json& request) { send(request.dump()); }

  // The next output line parsed as JSON; nothing on time-out or end of output.
  std::optional<nlohmann::json> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads lines until one matches `pred`; the lines read before it are kept in
  // `skipped()` in order. Nothing on time-out.
  std::optional<nlohmann::json> nextMatching(const std::function<bool(const nlohmann::json&)>& pred,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The response for request `id`.
  std::optional<nlohmann::json> responseFor(std::int64_t id,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(30));
  const std::vector<nlohmann::json>& skipped() const { return skipped_; }

 private:
  TempDir base_;
  std::filesystem::path baseDir_;
  std::unique_ptr<ChildProcess> child_;
  std::vector<nlohmann::json> skipped_;
};

}  // namespace orvod::test
