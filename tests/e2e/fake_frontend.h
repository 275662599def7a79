// Plays the front end's side of the fetch bridge against a real daemon: every
// "net-fetch" line is performed here (with our own HTTP client, on loopback),
// its body written to "destPath", and answered with a "net-fetch-result".
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "net/http_types.h"
#include "support/orvod_process.h"

namespace orvod::test {

class FakeFrontend {
 public:
  // What to send back for a fetch line: the "args" of the result, or nothing
  // to leave the fetch unanswered.
  using Answer = std::function<std::optional<nlohmann::json>(const nlohmann::json& fetch)>;

  explicit FakeFrontend(OrvodProcess& d) : d_(d) {}

  // Performs the fetch for real and reports it as the front end would.
  static nlohmann::json perform(const nlohmann::json& fetch) {
    net::Request req;
    req.method = fetch["method"];
    req.url = fetch["url"];
    for (const auto& [name, value] : fetch["headers"].items())
      req.headers.add(name, value.get<std::string>());
    if (fetch.contains("bodyPath")) {
      std::ifstream in(fetch["bodyPath"].get<std::string>(), std::ios::binary);
      req.setBody(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    auto resp = net::defaultClient()->send(std::move(req));
    if (!resp.ok())
      return {{"ok", false},
              {"status", 0},
              {"headers", nlohmann::json::object()},
              {"error", resp.error().message()}};
    auto body = net::readAll(*resp, std::size_t(1) << 30);
    if (!body.ok()) return {{"ok", false}, {"error", body.error().message()}};
    std::ofstream(fetch["destPath"].get<std::string>(), std::ios::binary) << *body;
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [name, value] : resp->headers.fields()) {
      if (!headers.contains(name)) headers[name] = value;
    }
    return {{"ok", true}, {"status", resp->statusCode}, {"headers", headers}};
  }

  void setAnswer(Answer answer) { answer_ = std::move(answer); }
  void reply(std::int64_t fetchId, const nlohmann::json& args) {
    d_.sendJson({{"id", fetchId}, {"method", "net-fetch-result"}, {"args", args}});
  }

  // Reads lines, serving every fetch, until a line other than a fetch
  // matches `pred`. The other lines read on the way are kept in `others()`.
  std::optional<nlohmann::json> until(
      const std::function<bool(const nlohmann::json&)>& pred,
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto msg = d_.next(left);
      if (!msg) return std::nullopt;
      if (msg->value("type", "") == "net-fetch") {
        fetches_.push_back(*msg);
        auto args = answer_ ? answer_(*msg) : std::optional<nlohmann::json>(perform(*msg));
        if (args) reply((*msg)["id"], *args);
        continue;
      }
      if (pred(*msg)) return msg;
      others_.push_back(std::move(*msg));
    }
  }
  std::optional<nlohmann::json> responseFor(
      std::int64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return until(
        [id](const nlohmann::json& m) {
          return m.value("type", "") == "response" && m.value("id", -1) == id;
        },
        timeout);
  }

  const std::vector<nlohmann::json>& fetches() const { return fetches_; }
  const std::vector<nlohmann::json>& others() const { return others_; }

 private:
  OrvodProcess& d_;
  Answer answer_;
  std::vector<nlohmann::json> fetches_;
  std::vector<nlohmann::json> others_;
};

}  // namespace orvod::test
