// A pool of libcurl transfer slots. Each slot is a multi handle with one easy
// handle; the multi handle's connection cache keeps that slot's live
// connection. A slot is lent to one request at a time, so no connection cache
// is ever shared between threads, and a request to the same proxy and origin
// gets a slot whose connection it can reuse.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvod::net {

struct CurlSlot {
  CurlSlot();
  ~CurlSlot();
  CurlSlot(const CurlSlot&) = delete;
  CurlSlot& operator=(const CurlSlot&) = delete;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;  // proxy and origin of the last request
  std::chrono::steady_clock::time_point idleSince;
};

class CurlPool {
 public:
  CurlPool(int maxIdle, int maxIdlePerKey, std::chrono::milliseconds idleTimeout);
  ~CurlPool();

  // An idle slot for `key` when there is one, otherwise a new slot.
  std::unique_ptr<CurlSlot> take(const std::string& key);
  // Returns a slot whose last transfer ended cleanly; the oldest idle slots
  // beyond the limits are closed.
  void give(std::unique_ptr<CurlSlot> slot);

 private:
  const std::size_t maxIdle_;
  const std::size_t maxIdlePerKey_;
  const std::chrono::milliseconds idleTimeout_;
  std::mutex mu_;
  std::vector<std::unique_ptr<CurlSlot>> idle_;  // oldest first
};

// Initialises libcurl once per process (curl_global_init is not thread-safe).
void curlGlobalInit();

}  // namespace orvod::net
