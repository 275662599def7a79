// One mutex per content-cache target directory: two materializations of one
// target must not interleave their deletes and writes. Owned by the Service
// beside the zip gate; the table only grows by the few targets a process
// touches.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace orvod {

class TargetLocks {
 public:
  // The mutex of `key` (a normalised absolute path), made on first use.
  // Thread-safe.
  std::shared_ptr<std::mutex> lockFor(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = table_[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> table_;
};

}  // namespace orvod
