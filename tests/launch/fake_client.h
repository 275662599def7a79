// A substitute game client made at test time: a shell script that records its
// arguments, working directory, environment and open descriptors, writes a
// line to each output stream, then behaves as the test asks.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/progress.h"
#include "support/temp_dir.h"

namespace orvod::test {

enum class ClientBehaviour { Sleep, Exit0, Exit1, KillSelf, SleepWithChild };

struct FakeClient {
  std::filesystem::path script;
  std::filesystem::path record;      // written before the behaviour starts
  std::filesystem::path fdRecord;    // "ls -l /proc/<pid>/fd" of the client
  std::filesystem::path grandchild;  // pid of the background sleep (SleepWithChild)
};

inline FakeClient makeFakeClient(const std::filesystem::path& dir, ClientBehaviour behaviour,
                                 const std::string& name = "client.sh") {
  FakeClient c{dir / name, dir / (name + ".record"), dir / (name + ".fds"),
               dir / (name + ".grandchild")};
  std::string tail;
  switch (behaviour) {
    case ClientBehaviour::Sleep:
      tail = "exec sleep 30\n";
      break;
    case ClientBehaviour::Exit0:
      tail = "exit 0\n";
      break;
    case ClientBehaviour::Exit1:
      tail = "exit 1\n";
      break;
    case ClientBehaviour::KillSelf:
      tail = "kill -KILL $$\nsleep 5\n";
      break;
    case ClientBehaviour::SleepWithChild:
      tail = "sleep 30 &\necho $! > '" + c.grandchild.string() + ".tmp'\nmv '" +
             c.grandchild.string() + ".tmp' '" + c.grandchild.string() + "'\nwait\n";
      break;
  }
  const std::string rec = c.record.string();
  writeFile(c.script,
            "#!/bin/sh\n"
            "ls -l /proc/$$/fd > '" +
                c.fdRecord.string() +
                "'\n"
                "{\n"
                "  echo \"cwd=$(pwd)\"\n"
                "  for a in \"$0\" \"$@\"; do echo \"arg=$a\"; done\n"
                "  env | sed 's/^/env=/'\n"
                "} > '" +
                rec + ".tmp' && mv '" + rec + ".tmp' '" + rec +
                "'\n"
                "echo 'client stdout line'\n"
                "echo 'client stderr line' >&2\n" +
                tail,
            0755);
  return c;
}

// The record's "key=value" lines for one key, in order.
inline std::vector<std::string> recordValues(const std::string& record, const std::string& key) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < record.size()) {
    size_t end = record.find('\n', pos);
    if (end == std::string::npos) end = record.size();
    std::string line = record.substr(pos, end - pos);
    if (line.rfind(key + "=", 0) == 0) out.push_back(line.substr(key.size() + 1));
    pos = end + 1;
  }
  return out;
}

// Waits until `path` exists.
inline bool waitForFile(const std::filesystem::path& path,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// True once `pid` is gone or a zombie.
inline bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

inline bool waitGone(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!processGone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Collects progress events from any thread. Shared, so late waiters can
// still emit into it after a test has finished looking.
class EventSink : public std::enable_shared_from_this<EventSink> {
 public:
  static std::shared_ptr<EventSink> make() { return std::make_shared<EventSink>(); }

  ProgressFn fn() {
    auto self = shared_from_this();
    return [self](const ProgressPayload& p) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->events_.push_back(p);
      self->cv_.notify_all();
    };
  }
  std::vector<std::string> stages() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.stage + ":" + e.message);
    return out;
  }
  // Waits until `count` events of `stage` arrived.
  bool waitFor(const std::string& stage, size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (const auto& e : events_) n += e.stage == stage;
      return n >= count;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ProgressPayload> events_;
};

}  // namespace orvod::test
