// The receiving end of fetches performed by the front end: the emitter that
// writes fetch lines, the table of fetches waiting for their result, and the
// fetch id counter. One set per process; the bridge lock guards all three and
// is never held while writing a line or waiting.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace orvod::net {

// The outcome of one front-end fetch ("args" of a "net-fetch-result" line).
struct NetFetchResultArgs {
  bool ok = false;
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string error;
};

// Decodes "args" leniently (keys in any letter case, unknown keys ignored);
// a member of the wrong type is an error.
Result<NetFetchResultArgs> parseNetFetchResultArgs(const nlohmann::json& raw);

// Holds at most one result: the first one offered wins.
class FetchResultQueue {
 public:
  // Never blocks; false when a result was already there.
  bool offer(NetFetchResultArgs result);
  // Takes the result, waiting for it until `deadline` or until `ctx` (may be
  // null) is done; nothing then.
  std::optional<NetFetchResultArgs> wait(const ContextPtr& ctx,
                                         Context::Clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<NetFetchResultArgs> result_;
};

// Writes one fetch line (a "net-fetch" or "net-fetch-abort" object).
using FetchEmitter = std::function<Error(const nlohmann::ordered_json&)>;

class ElectronFetchState {
 public:
  struct Pending {
    std::int64_t id;
    std::shared_ptr<FetchResultQueue> queue;
  };

  void setEmitter(FetchEmitter emitter);
  FetchEmitter emitter();
  // Takes the next fetch id and registers its queue in one locked step.
  Pending beginFetch();
  void endFetch(std::int64_t id);
  // Hands `result` to the fetch waiting under `id`; dropped when none waits
  // or a result is already there. Never blocks.
  void complete(std::int64_t id, NetFetchResultArgs result);

 private:
  std::mutex mu_;  // electronFetchMu
  FetchEmitter emit_;
  std::map<std::int64_t, std::shared_ptr<FetchResultQueue>> pending_;
  std::int64_t nextId_ = 1;
};

// The process's bridge state.
ElectronFetchState& electronFetchState();

void setElectronFetchEmitter(FetchEmitter emitter);
void completeElectronFetch(std::int64_t id, NetFetchResultArgs result);

}  // namespace orvod::net
