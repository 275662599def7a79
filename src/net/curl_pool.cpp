/*
 * Keeps idle slots in one mutex-guarded vector, appended at the back so that it stays ordered by
 * age. Taking moves a slot out and giving moves it in, so a slot has one owner at a time. Both
 * operations collect discarded slots in a local vector declared before the lock, so their
 * connections are closed after the mutex is released.
 */
#include "net/curl_pool.h"

#include <algorithm>
#include <mutex>

namespace orvod::net {

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Either handle may stay null when libcurl cannot create it. Nothing is reported here, so the user
// of a slot has to test both.
CurlSlot::CurlSlot() {
  curlGlobalInit();
  multi = curl_multi_init();
  easy = curl_easy_init();
  // One connection per slot: the pool's limits then count connections.
  if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
}

CurlSlot::~CurlSlot() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (multi != nullptr) curl_multi_cleanup(multi);
}

// Negative limits become 0 before the cast, which would otherwise turn them into huge sizes.
CurlPool::CurlPool(int maxIdle, int maxIdlePerKey, std::chrono::milliseconds idleTimeout)
    : maxIdle_(static_cast<std::size_t>(std::max(0, maxIdle))),
      maxIdlePerKey_(static_cast<std::size_t>(std::max(0, maxIdlePerKey))),
      idleTimeout_(idleTimeout) {}

CurlPool::~CurlPool() = default;

std::unique_ptr<CurlSlot> CurlPool::take(const std::string& key) {
  std::vector<std::unique_ptr<CurlSlot>> expired;  // closed outside the lock
  std::unique_ptr<CurlSlot> found;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // The sweep covers every key, not just the wanted one.
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->idleSince > idleTimeout_) {
        expired.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    // Searches from the newest end, where the connection is likeliest to be still alive.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->key == key) {
        found = std::move(*it);
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  if (!found) found = std::make_unique<CurlSlot>();
  found->key = key;
  return found;
}

void CurlPool::give(std::unique_ptr<CurlSlot> slot) {
  std::vector<std::unique_ptr<CurlSlot>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    slot->idleSince = std::chrono::steady_clock::now();
    const std::string key = slot->key;
    idle_.push_back(std::move(slot));
    std::size_t sameKey = 0;
    for (const auto& s : idle_) sameKey += s->key == key ? 1 : 0;
    // The slot just given counts too: with a limit of 2 and three slots for the key, the oldest
    // goes; with a limit of 0, the new one goes.
    for (auto it = idle_.begin(); sameKey > maxIdlePerKey_ && it != idle_.end();) {
      if ((*it)->key == key) {
        dropped.push_back(std::move(*it));
        it = idle_.erase(it);
        --sameKey;
      } else {
        ++it;
      }
    }
    while (idle_.size() > maxIdle_) {
      dropped.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
  }
}

}  // namespace orvod::net
