// The real daemon driven against a GameWorld: one request at a time, each
// answered before the next, with the progress of the last one kept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "game_world.h"
#include "support/orvod_process.h"
#include "support/proc_status.h"

namespace orvod::test {

class GameDaemon {
 public:
  // `base` empty: a fresh base directory; `binary` empty: the daemon itself
  // (else, say, a script that starts it under limits).
  explicit GameDaemon(const GameWorld& world, std::vector<std::string> extraEnv = {},
                      const std::filesystem::path& base = {}, const std::string& binary = "")
      : world_(world), proc(world.env(std::move(extraEnv)), binary, base) {}

  nlohmann::json call(const std::string& method, const nlohmann::json& args,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const int id = ++nextId_;
    proc.sendJson({{"id", id}, {"method", method}, {"args", args}});
    auto resp = proc.responseFor(id, timeout);
    EXPECT_TRUE(resp) << method << " got no response";
    progress.clear();
    for (const auto& m : proc.skipped()) {
      if (m.value("type", "") == "progress") progress.push_back(m["payload"]);
    }
    return resp ? *resp : nlohmann::json();
  }
  nlohmann::json call(const std::string& method, const std::string& address = "",
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return call(method, nlohmann::json{{"serverAddress", address}}, timeout);
  }
  nlohmann::json status() { return call("getStatus", world_.address())["result"]; }
  nlohmann::json install(const std::string& method = "install") {
    return call(method, world_.address());
  }
  // Sends an install without waiting for its response; ids below 100 are
  // the caller's to give.
  void startInstall(int id) {
    proc.sendJson(
        {{"id", id}, {"method", "install"}, {"args", {{"serverAddress", world_.address()}}}});
  }

  // Stage names of the last call's progress, consecutive repeats folded.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& p : progress) {
      if (out.empty() || out.back() != p["stage"]) out.push_back(p["stage"]);
    }
    return out;
  }
  static std::string message(const nlohmann::json& resp) {
    return resp["error"].value("message", "");
  }
  long peakKiB() { return procStatusKiB(proc.child().pid(), "VmHWM").value_or(0); }
  std::string log() { return proc.child().stderrText(); }

  const GameWorld& world_;
  OrvodProcess proc;
  std::vector<nlohmann::json> progress;

 private:
  int nextId_ = 100;
};

}  // namespace orvod::test
