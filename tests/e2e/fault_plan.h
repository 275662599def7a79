// A seeded source of network faults for the loopback game server: installed
// as the server's response filter, it decides per request whether the answer
// passes or is cut, reset, stalled, given a wrong status, a wrong
// "content-range", a garbage reply, altered bytes, or broken content-stream
// records, and it remembers which faults it injected.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_test_server.h"

namespace orvod::test {

enum class FaultKind { Cut, Reset, Stall, Status, Range, Garbage, Flip, Records };
inline constexpr std::array<FaultKind, 8> kAllFaultKinds = {
    FaultKind::Cut,     FaultKind::Reset, FaultKind::Stall, FaultKind::Status,
    FaultKind::Range,   FaultKind::Garbage, FaultKind::Flip, FaultKind::Records};

inline std::string_view faultName(FaultKind k) {
  switch (k) {
    case FaultKind::Cut: return "cut";
    case FaultKind::Reset: return "reset";
    case FaultKind::Stall: return "stall";
    case FaultKind::Status: return "status";
    case FaultKind::Range: return "content-range";
    case FaultKind::Garbage: return "garbage reply";
    case FaultKind::Flip: return "altered body";
    case FaultKind::Records: return "bad records";
  }
  return "?";
}

// One injected fault, for the report of a failing trial.
struct InjectedFault {
  FaultKind kind;
  std::string what;  // request and detail, e.g. "GET /engine.zip: cut at 120/900"
};

class FaultPlan {
 public:
  explicit FaultPlan(std::uint64_t seed, double rate) : rng_(seed), rate_(rate) {}

  // The whole resource behind a path, for answers that start elsewhere than
  // asked. Called with the plan's lock held.
  void setResource(std::function<std::string(const std::string& path)> resource) {
    std::lock_guard<std::mutex> lock(mu_);
    resource_ = std::move(resource);
  }

  // Paths whose bodies the client checks against a digest.
  void setVerifiedPaths(std::set<std::string> paths) {
    std::lock_guard<std::mutex> lock(mu_);
    verified_ = std::move(paths);
  }

  void setEnabled(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    enabled_ = on;
  }
  // The faults injected since the last call.
  std::vector<InjectedFault> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(injected_, {});
  }

  void apply(const RecordedRequest& req, ResponseSpec& spec) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!enabled_) return;
    const bool ranged = req.header("Range").has_value() && spec.status == 206;
    const bool stream = req.method == "POST" && spec.status == 200 && spec.body.size() > 4;
    // A resumed request is where "content-range" can be wrong: favour it there.
    if (ranged && chance(0.5)) return rangeFault(req, spec);
    if (stream && chance(0.2)) return recordsFault(req, spec);
    if (!chance(rate_)) return;

    std::vector<FaultKind> kinds = {FaultKind::Reset, FaultKind::Stall, FaultKind::Status,
                                    FaultKind::Garbage};
    if (!spec.body.empty()) kinds.push_back(FaultKind::Cut);
    // Altered bytes only where a digest can tell: a changed byte in plain
    // JSON metadata is a different answer, not a detectable fault.
    if (!spec.body.empty() && verified_.count(req.path)) kinds.push_back(FaultKind::Flip);
    if (ranged) kinds.push_back(FaultKind::Range);
    if (stream) kinds.push_back(FaultKind::Records);
    const FaultKind kind = kinds[below(kinds.size())];
    const std::string where = req.method + " " + req.path + ": ";
    const std::size_t n = spec.body.size();
    switch (kind) {
      case FaultKind::Cut:
      case FaultKind::Reset: {
        spec.fault = kind == FaultKind::Cut ? Fault::CloseMidBody : Fault::ResetMidBody;
        spec.faultAfter = n == 0 ? 0 : below(n);
        note(kind, where + std::string(faultName(kind)) + " at " +
                       std::to_string(spec.faultAfter) + "/" + std::to_string(n));
        return;
      }
      case FaultKind::Stall: {
        const bool before = n == 0 || chance(0.5);
        spec.fault = before ? Fault::StallBeforeHeaders : Fault::StallMidBody;
        spec.faultAfter = before ? 0 : below(n);
        spec.stallFor = std::chrono::milliseconds(50 + below(350));
        note(kind, where + "stall " + std::to_string(spec.stallFor.count()) + " ms " +
                       (before ? std::string("before headers")
                               : "at " + std::to_string(spec.faultAfter) + "/" +
                                     std::to_string(n)));
        return;
      }
      case FaultKind::Status: {
        static constexpr int kStatuses[] = {403, 404, 416, 429, 500, 502, 503};
        static constexpr const char* kBodies[] = {"oops", "{}", "{\"error\": \"unavailable\"}",
                                                  "<html><body>error</body></html>", ""};
        spec = ResponseSpec{};
        spec.status = kStatuses[below(std::size(kStatuses))];
        spec.body = kBodies[below(std::size(kBodies))];
        note(kind, where + "status " + std::to_string(spec.status) + " \"" + spec.body + "\"");
        return;
      }
      case FaultKind::Garbage: {
        std::string junk(16 + below(200), '\0');
        for (auto& c : junk) c = static_cast<char>(below(256));
        if (chance(0.5)) junk = "HTTP/1.1 2OO OK\r\nContent-Length: x\r\n\r\n" + junk;
        spec.fault = Fault::Garbage;
        spec.body = junk;
        note(kind, where + "garbage reply of " + std::to_string(junk.size()) + " bytes");
        return;
      }
      case FaultKind::Flip: {
        const std::size_t at = below(n);
        spec.body[at] = static_cast<char>(spec.body[at] ^ (1 + below(255)));
        note(kind, where + "byte " + std::to_string(at) + "/" + std::to_string(n) + " altered");
        return;
      }
      case FaultKind::Range:
        return rangeFault(req, spec);
      case FaultKind::Records:
        return recordsFault(req, spec);
    }
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  std::size_t below(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  void note(FaultKind kind, std::string what) { injected_.push_back({kind, std::move(what)}); }

  // A 206 for a range request, answered with a "content-range" that does not
  // fit the request or the file. The body always matches what the header says
  // except in the "lying" case, which only a whole-file digest can catch.
  void rangeFault(const RecordedRequest& req, ResponseSpec& spec) {
    const std::string range = req.header("Range").value_or("");
    std::size_t asked = std::strtoull(range.c_str() + std::min<std::size_t>(6, range.size()),
                                      nullptr, 10);
    const std::string data = resource_ ? resource_(req.path) : std::string();
    const std::string tail = spec.body;
    if (data.size() < asked + tail.size()) return;  // not a resource we know
    const std::size_t whole = data.size();
    auto setRange = [&](std::size_t from, std::size_t total, std::string body) {
      spec.headers.erase(std::remove_if(spec.headers.begin(), spec.headers.end(),
                                        [](const auto& h) {
                                          return equalsIgnoreCaseAscii(h.first, "Content-Range");
                                        }),
                         spec.headers.end());
      const std::size_t last = body.empty() ? from : from + body.size() - 1;
      spec.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                     std::to_string(last) + "/" +
                                                     std::to_string(total));
      spec.body = std::move(body);
    };
    const std::string where = req.method + " " + req.path + " (" + range + "): ";
    switch (below(4)) {
      case 0: {  // starts later than asked: the bytes in between are skipped
        const std::size_t skip = 1 + below(std::max<std::size_t>(1, tail.size() - 1));
        setRange(asked + skip, whole, data.substr(std::min(asked + skip, whole)));
        note(FaultKind::Range, where + "range starts " + std::to_string(skip) + " bytes late");
        return;
      }
      case 1: {  // starts earlier than asked: bytes already held come again
        const std::size_t back =
            asked == 0 ? 0 : chance(0.5) ? asked : 1 + below(std::min<std::size_t>(asked, 4096));
        setRange(asked - back, whole, data.substr(asked - back));
        note(FaultKind::Range, where + "range starts " + std::to_string(back) + " bytes early");
        return;
      }
      case 2: {  // the right bytes, a wrong size of the whole
        const std::size_t total = chance(0.5) ? whole + 1 + below(5000) : asked + tail.size() / 2;
        setRange(asked, total, tail);
        note(FaultKind::Range, where + "total " + std::to_string(total) + " instead of " +
                                   std::to_string(whole));
        return;
      }
      default: {  // lying: the header names the asked range, the bytes are others
        std::string body = tail;
        if (!body.empty()) std::rotate(body.begin(), body.begin() + below(body.size()), body.end());
        if (body == tail && !body.empty()) body[0] = static_cast<char>(body[0] ^ 0x20);
        setRange(asked, whole, body);
        note(FaultKind::Range, where + "range header right, bytes from elsewhere");
        return;
      }
    }
  }

  // Broken records in a content download stream: flags word, then per file
  // its size and bytes.
  void recordsFault(const RecordedRequest& req, ResponseSpec& spec) {
    std::string& b = spec.body;
    const std::string where = req.method + " " + req.path + ": ";
    switch (below(5)) {
      case 0: {
        const std::size_t at = 4 + below(b.size() - 4);
        b[at] = static_cast<char>(b[at] ^ (1 + below(255)));
        note(FaultKind::Records, where + "stream byte " + std::to_string(at) + " altered");
        return;
      }
      case 1: {
        const std::size_t keep = below(b.size());
        note(FaultKind::Records, where + "stream ends after " + std::to_string(keep) + "/" +
                                     std::to_string(b.size()) + " bytes");
        b.resize(keep);
        return;
      }
      case 2:
        b[4] = b[5] = b[6] = '\xff';
        b[7] = '\x7f';
        note(FaultKind::Records, where + "first record claims 2 GiB");
        return;
      case 3:
        b[0] = '\x01';
        note(FaultKind::Records, where + "flags say compressed-size fields follow");
        return;
      default: {
        std::string junk(1 + below(64), '\0');
        for (auto& c : junk) c = static_cast<char>(below(256));
        b += junk;
        note(FaultKind::Records, where + std::to_string(junk.size()) + " junk bytes appended");
        return;
      }
    }
  }

  static bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) ==
             std::tolower(static_cast<unsigned char>(y));
    });
  }

  std::mutex mu_;
  std::mt19937_64 rng_;
  double rate_;
  bool enabled_ = false;
  std::vector<InjectedFault> injected_;
  std::function<std::string(const std::string&)> resource_;
  std::set<std::string> verified_;
};

}  // namespace orvod::test
