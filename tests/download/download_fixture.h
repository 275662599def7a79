// Shared set-up of the download tests: an operation with a real operation
// client, the progress events it emits, the retry pauses it asks for (never
// slept), and a clock that moves one second per look so every read passes
// the progress throttle.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/operation.h"
#include "download/download_hooks.h"
#include "net/http_client.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvod::test {

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    env.noProxies();
    hooks.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> lock(mu_);
      pauses_.push_back(d.count());
    };
    hooks.now = [this] {
      tick_ += std::chrono::seconds(1);
      return ProgressClock::time_point(tick_);
    };
  }

  std::vector<ProgressPayload> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (!e.message.empty()) out.push_back(e.message);
    }
    return out;
  }
  std::vector<long> pauses() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pauses_;
  }
  void clearRecords() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
    pauses_.clear();
  }

  ScopedEnv env;
  TempDir dir;
  DownloadHooks hooks;
  OperationControl ops{[this](const ProgressPayload& p) {
                         std::lock_guard<std::mutex> lock(mu_);
                         events_.push_back(p);
                       },
                       [] { return net::newOperationClient(); }};

 private:
  mutable std::mutex mu_;
  std::vector<ProgressPayload> events_;
  std::vector<long> pauses_;
  ProgressClock::duration tick_{};
};

// Deterministic bytes that differ at every offset a test might cut at.
inline std::string patternBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) % 256);
  return s;
}

}  // namespace orvod::test
