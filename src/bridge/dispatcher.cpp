#include "bridge/dispatcher.h"

#include <exception>
#include <functional>
#include <map>
#include <string>

#include "bridge/maintenance.h"
#include "bridge/output.h"
#include "bridge/service.h"
#include "content/install.h"
#include "content/status.h"
#include "core/json_read.h"
#include "launch/game_kill.h"
#include "launch/launch.h"

namespace orvod {
namespace {

struct Outcome {
  Error error;
  std::optional<nlohmann::ordered_json> result;
};

using Handler = std::function<Outcome(Service&, const nlohmann::json& args)>;

// The "serverAddress" argument; "" when missing or not a string.
std::string serverAddress(const nlohmann::json& args) { return stringMemberCI(args, "serverAddress"); }

launch::LaunchRequest launchRequest(const nlohmann::json& args) {
  return {serverAddress(args), stringMemberCI(args, "username"), stringMemberCI(args, "loginToken"),
          stringMemberCI(args, "userId"), stringMemberCI(args, "authServer")};
}

const std::map<std::string, Handler>& methodTable() {
  static const auto* table = new std::map<std::string, Handler>{
      {"pause", [](Service& s, const nlohmann::json&) { s.Pause(); return Outcome{}; }},
      {"resume", [](Service& s, const nlohmann::json&) { s.Resume(); return Outcome{}; }},
      {"cancel", [](Service& s, const nlohmann::json&) { s.Cancel(); return Outcome{}; }},
      {"install",
       [](Service& s, const nlohmann::json& a) { return Outcome{Install(s, serverAddress(a)), {}}; }},
      {"update",
       [](Service& s, const nlohmann::json& a) { return Outcome{Install(s, serverAddress(a)), {}}; }},
      {"launch",
       [](Service& s, const nlohmann::json& a) { return Outcome{launch::Launch(s, launchRequest(a)), {}}; }},
      {"killGame",
       [](Service& s, const nlohmann::json&) { return Outcome{launch::KillGame(s.game()), {}}; }},
      {"getStatus",
       [](Service& s, const nlohmann::json& a) {
         return Outcome{{}, toOrderedJson(GetStatus(s, serverAddress(a)))};
       }},
      {"deleteContent",
       [](Service& s, const nlohmann::json&) { return Outcome{DeleteContent(s), {}}; }},
      {"deleteEngines",
       [](Service& s, const nlohmann::json&) { return Outcome{DeleteEngines(s), {}}; }},
  };
  return *table;
}

}  // namespace

void dispatch(Service& service, Output& out, const Request& req) {
  Outcome outcome;
  try {
    const auto& table = methodTable();
    auto it = table.find(req.method);
    if (it == table.end()) {
      outcome.error = Error::make("Unknown method");
    } else {
      outcome = it->second(service, req.args);
    }
  } catch (const std::exception& e) {
    outcome = {Error::make(std::string("internal error: ") + e.what()), std::nullopt};
  } catch (...) {
    outcome = {Error::make("internal error"), std::nullopt};
  }
  out.writeResponse(encodeResponse(req.id, outcome.error, outcome.result));
}

}  // namespace orvod
