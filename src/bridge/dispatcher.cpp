/*
 * Maps method names to handlers and turns whatever a handler does into one response line. dispatch
 * looks the method up, runs it on the calling thread and collects an Outcome, which the protocol
 * encoder and the shared Output then send. Handlers pull their own arguments out of the raw JSON.
 * Several dispatches can run at once, so the handlers share the Service while the table itself is
 * just read.
 */
#include "bridge/dispatcher.h"

#include <exception>
#include <functional>
#include <map>
#include <string>

#include "app/install.h"
#include "app/launch.h"
#include "app/maintenance.h"
#include "app/service.h"
#include "app/status.h"
#include "bridge/output.h"
#include "core/json_read.h"

namespace orvod {
namespace {

// The error decides the "ok" field of the response; the result is sent when it is set, which of
// the handlers below only getStatus does.
struct Outcome {
  Error error;
  std::optional<nlohmann::ordered_json> result;
};

using Handler = std::function<Outcome(Service&, const nlohmann::json& args)>;

// The "serverAddress" argument; "" when missing or not a string.
std::string serverAddress(const nlohmann::json& args) { return stringMemberCI(args, "serverAddress"); }

// The values are matched by position, so their order must follow the fields of LaunchRequest;
// swapping two strings would still compile.
launch::LaunchRequest launchRequest(const nlohmann::json& args) {
  return {serverAddress(args), stringMemberCI(args, "username"), stringMemberCI(args, "loginToken"),
          stringMemberCI(args, "userId"), stringMemberCI(args, "authServer")};
}

const std::map<std::string, Handler>& methodTable() {
  // Allocated once and never freed: a detached request thread may still look methods up while the
  // process is exiting, when a static map could already be destroyed. The static initialization is
  // thread-safe, so two first requests cannot both build it.
  static const auto* table = new std::map<std::string, Handler>{
      {"pause",
       [](Service& s, const nlohmann::json&) {
         s.ops().pause();
         return Outcome{};
       }},
      {"resume",
       [](Service& s, const nlohmann::json&) {
         s.ops().resume();
         return Outcome{};
       }},
      {"cancel",
       [](Service& s, const nlohmann::json&) {
         s.ops().cancel();
         return Outcome{};
       }},
      {"install",
       [](Service& s, const nlohmann::json& a) {
         return Outcome{install(s, serverAddress(a)), {}};
       }},
      {"update",
       [](Service& s, const nlohmann::json& a) {
         // An update is the same operation as an install.
         return Outcome{install(s, serverAddress(a)), {}};
       }},
      {"launch",
       [](Service& s, const nlohmann::json& a) {
         return Outcome{launch::launchGame(s, launchRequest(a)), {}};
       }},
      {"killGame",
       [](Service& s, const nlohmann::json&) {
         return Outcome{launch::killGame(s), {}};
       }},
      {"getStatus",
       [](Service& s, const nlohmann::json& a) {
         // The error stays empty even when the status is "error", so the response says ok true and
         // the failure travels inside the result.
         return Outcome{{}, toOrderedJson(getStatus(s, serverAddress(a)))};
       }},
      {"deleteContent",
       [](Service& s, const nlohmann::json&) {
         return Outcome{deleteContent(s), {}};
       }},
      {"deleteEngines",
       [](Service& s, const nlohmann::json&) {
         return Outcome{deleteEngines(s), {}};
       }},
  };
  return *table;
}

}  // namespace

void dispatch(Service& service, Output& out, const Request& req) {
  Outcome outcome;
  // An exception leaving a detached thread's function would terminate the whole daemon, so
  // whatever a handler throws becomes an error outcome here.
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
