// The line protocol with the front end: decoding request lines and encoding
// responses and progress events, one compact JSON object per line.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/progress.h"

namespace orvod {

struct Request {
  std::int64_t id = 0;
  std::string method;
  nlohmann::json args;  // undecoded; each method reads its own shape
};

// Decodes one trimmed, non-empty line. Keys match without regard to letter
// case, unknown keys are ignored, missing ones stay zero; "id" must be an
// integer and "method" a string. The error text is what the front end sees.
Result<Request> decodeRequest(std::string_view line);

// One "response" line without its line feed. `result` is written when given;
// `error` is written (as {"message": ...}) when it is an error.
std::string encodeResponse(std::int64_t id, const Error& error,
                           const std::optional<nlohmann::ordered_json>& result = std::nullopt);

// One "progress" line without its line feed.
std::string encodeProgress(const ProgressPayload& payload);

}  // namespace orvod
