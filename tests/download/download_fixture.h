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

#include "core/operation.h"
#include "net/http_client.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace orvod::test {

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    env.noProxies();
    clock.fakeNow = true;
    clock.tick = std::chrono::seconds(1);
    ops.setClock(clock);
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
    std::vector<long> out;
    for (auto d : clock.sleeps()) out.push_back(static_cast<long>(d.count()));
    return out;
  }
  void clearRecords() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
    clock.clearSleeps();
  }

  ScopedEnv env;
  TempDir dir;
  TestClock clock;  // pauses return at once; now() steps 1 s a call
  OperationControl ops{[this](const ProgressPayload& p) {
                         std::lock_guard<std::mutex> lock(mu_);
                         events_.push_back(p);
                       },
                       [] { return net::newOperationClient(); }};

 private:
  mutable std::mutex mu_;
  std::vector<ProgressPayload> events_;
};

// Deterministic bytes that differ at every offset a test might cut at.
inline std::string patternBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) % 256);
  return s;
}

}  // namespace orvod::test
