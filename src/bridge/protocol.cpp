/*
 * Translates between protocol lines and the program's own types. Decoding checks the limits,
 * parses, and then takes id, method and args in turn, with the first problem ending it in a parse
 * error. Encoding builds ordered objects, so the fields appear in the order they are assigned, and
 * clips message texts to a common limit.
 */
#include "bridge/protocol.h"

#include <limits>

#include "core/json_read.h"
#include "core/json_write.h"
#include "core/strings.h"

namespace orvod {
namespace {

Error decodeError(std::string_view detail) {
  return Error(ErrorKind::Parse, "invalid request: " + std::string(detail));
}

}  // namespace

Result<Request> decodeRequest(std::string_view line) {
  // Bounded before the parse: nesting tens of thousands deep would overflow
  // the reading thread's stack in the recursive copies and dumps below.
  if (Error err = checkJsonLimits(line, kSmallJsonLimits); !err.ok()) {
    return decodeError(err.message());
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return decodeError(jsonErrorText(e));
  }
  Request req;
  if (doc.is_null()) return req;  // "null" decodes to an empty request
  if (!doc.is_object()) return decodeError("a request must be a JSON object");

  // A null id counts as missing and stays 0.
  if (const nlohmann::json* id = findMemberCI(doc, "id"); id != nullptr && !id->is_null()) {
    // The parser stores large positive integers as unsigned, so these are compared with the signed
    // maximum before the conversion: 9223372036854775807 passes, 9223372036854775808 is refused.
    // Negative integers are stored signed and need no such test, and a number like 1.0 is a float
    // and is refused.
    bool fits = id->is_number_integer() &&
                (!id->is_number_unsigned() ||
                 id->get<std::uint64_t>() <=
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) return decodeError("\"id\" must be a 64-bit integer, got " + clipText(id->dump()));
    req.id = id->get<std::int64_t>();
  }
  if (const nlohmann::json* method = findMemberCI(doc, "method");
      method != nullptr && !method->is_null()) {
    if (!method->is_string()) return decodeError("\"method\" must be a string");
    req.method = method->get<std::string>();
  }
  if (const nlohmann::json* args = findMemberCI(doc, "args"); args != nullptr) {
    // Taken over with no check of its type, so a handler may meet null, an array or a plain value
    // here.
    req.args = *args;
  }
  return req;
}

std::string encodeResponse(std::int64_t id, const Error& error,
                           const std::optional<nlohmann::ordered_json>& result) {
  nlohmann::ordered_json msg;
  msg["type"] = "response";
  msg["id"] = id;
  // "ok" follows from the error alone; a result given along with an error would be written too.
  msg["ok"] = error.ok();
  if (result) msg["result"] = *result;
  if (!error.ok()) msg["error"] = {{"message", clipText(error.message(), kMessageLimit)}};
  return toJson(msg);
}

std::string encodeProgress(const ProgressPayload& p) {
  nlohmann::ordered_json payload;
  payload["stage"] = p.stage;
  // Tests whether a value is present, not whether it is nonzero, so a percent of 0 is still sent
  // while an absent one leaves the key out.
  if (p.percent) payload["percent"] = *p.percent;
  if (!p.message.empty()) payload["message"] = clipText(p.message, kMessageLimit);
  if (p.downloaded) payload["downloaded"] = *p.downloaded;
  if (p.total) payload["total"] = *p.total;
  nlohmann::ordered_json msg;
  msg["type"] = "progress";
  msg["payload"] = std::move(payload);
  return toJson(msg);
}

}  // namespace orvod
