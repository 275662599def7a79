#include "platform/brew_bottle.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "core/json_read.h"
#include "core/log.h"
#include "core/operation.h"
#include "core/stages.h"
#include "core/strings.h"
#include "download/file_download.h"
#include "download/registry_settings.h"
#include "download/sha256.h"
#include "download/targz_extract.h"
#include "net/http_types.h"
#include "net/request_route.h"
#include "net/url.h"
#include "platform/lib_files.h"
#include "platform/mac_version.h"
#include "platform/service_urls.h"

namespace orvod::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxJsonBody = 16u << 20;

Result<nlohmann::json> parseJson(std::string_view body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Error(ErrorKind::Parse, jsonErrorText(e));
  }
}

struct TextResponse {
  int statusCode = 0;
  std::string status;  // "401 Unauthorized"
  std::string body;
};

// GET `url` with the launcher's User-Agent and the whole body in memory.
Result<TextResponse> getText(OperationControl& ops, const std::string& url) {
  net::Headers headers;
  headers.set("User-Agent", kLauncherUserAgent);
  auto req = net::newRequest("GET", url, std::move(headers));
  if (!req.ok()) return req.error();
  auto sent = net::doHTTP(ops, std::move(*req));
  if (!sent.ok()) return sent.error();
  net::Response& resp = *sent;
  TextResponse out;
  out.statusCode = resp.statusCode;
  out.status = resp.status.empty()
                   ? fmt::format("{} {}", resp.statusCode, net::statusText(resp.statusCode))
                   : resp.status;
  auto body = net::readAll(resp, kMaxJsonBody);
  if (!body.ok()) return mapAbortErr(body.error());
  out.body = std::move(*body);
  return out;
}

std::string formulaName(std::string_view repo) {
  auto slash = repo.rfind('/');
  return std::string(slash == std::string_view::npos ? repo : repo.substr(slash + 1));
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

bool keepLibraryEntry(std::string_view name) {
  return name.find("/lib/") != std::string_view::npos && name.ends_with(".dylib");
}

}  // namespace

Result<BrewFormula> parseBrewFormula(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc.ok()) return doc.error();
  BrewFormula formula;
  const nlohmann::json* bottle = findMemberCI(*doc, "bottle");
  const nlohmann::json* stable = bottle ? findMemberCI(*bottle, "stable") : nullptr;
  const nlohmann::json* files = stable ? findMemberCI(*stable, "files") : nullptr;
  if (files != nullptr && files->is_object()) {
    for (auto it = files->begin(); it != files->end(); ++it) {
      formula.files[it.key()] =
          BrewBottle{stringMemberCI(*it, "url"), stringMemberCI(*it, "sha256")};
    }
  }
  return formula;
}

Result<std::pair<std::string, BrewBottle>> chooseBottle(const BrewFormula& formula,
                                                        bool sonomaOrNewer) {
  const auto candidates = bottleCandidates(sonomaOrNewer);
  for (std::string_view key : candidates) {
    auto it = formula.files.find(std::string(key));
    if (it != formula.files.end()) return std::make_pair(it->first, it->second);
  }
  std::vector<std::string> available;
  for (const auto& [key, unused] : formula.files) available.push_back(key);
  return Error(ErrorKind::NotFound,
               fmt::format("brew bottle not found for platform: {}, {} (available: {})",
                           candidates[0], candidates[1], joined(available)));
}

Result<std::string> getGhcrToken(OperationControl& ops, std::string_view repo) {
  const std::string url = fmt::format("{}/token?scope=repository:{}:pull", registryBaseUrl(), repo);
  auto got = getText(ops, url);
  if (!got.ok()) return got.error();
  if (got->statusCode < 200 || got->statusCode > 299) {
    return Error(ErrorKind::Http, fmt::format("token request failed: {}", got->status));
  }
  try {
    auto doc = nlohmann::json::parse(got->body);
    return stringMemberCI(doc, "token");
  } catch (const nlohmann::json::exception& e) {
    // The parser quotes what it read last, which may be part of the token.
    std::string text = jsonErrorText(e);
    if (auto cut = text.find("; last read"); cut != std::string::npos) text.resize(cut);
    return Error(ErrorKind::Parse, text);
  }
}

Error ensureBrewLib(OperationControl& ops, const fs::path& extraDir, std::string_view repo,
                    std::string_view libName, bool sonomaOrNewer) {
  if (hasFile(extraDir, libName)) return {};
  const std::string name = formulaName(repo);

  auto got = getText(ops, fmt::format("{}/api/formula/{}.json", brewApiBaseUrl(), name));
  if (!got.ok()) return got.error();
  auto formula = parseBrewFormula(got->body);
  if (!formula.ok()) return formula.error();
  auto chosen = chooseBottle(*formula, sonomaOrNewer);
  if (!chosen.ok()) return chosen.error();
  const auto& [key, bottle] = *chosen;
  logf("{} bottle ({}): {}", libName, key, net::urlForMessage(bottle.url));

  const fs::path archive = extraDir / (name + ".tar.gz");
  std::string token;
  if (auto t = getGhcrToken(ops, repo); t.ok()) token = std::move(*t);

  auto onProgress = [&ops](std::int64_t downloaded, std::int64_t total) {
    ProgressPayload p{.stage = stage::kDownloadingDeps, .downloaded = downloaded, .total = total};
    if (total > 0) p.percent = static_cast<int>(downloaded * 100 / total);
    ops.emit(p);
  };
  if (Error e = downloadFile(ops, bottle.url, archive, token, onProgress); !e.ok()) return e;

  auto digest = sha256File(archive);
  if (!digest.ok()) return digest.error();
  const std::string actual = sha256Hex(*digest);
  if (!equalsIgnoreCase(actual, bottle.sha256)) {
    std::error_code ec;
    fs::remove(archive, ec);
    return Error(ErrorKind::Other, fmt::format("{} bottle sha256 mismatch: expected {}, got {}",
                                               libName, bottle.sha256, actual));
  }

  ops.emit(ProgressPayload{.stage = stage::kExtractingDeps, .message = "Распаковка библиотек"});
  if (Error e = extractTarGzFiltered(archive, extraDir, keepLibraryEntry); !e.ok()) return e;
  std::error_code ec;
  fs::remove(archive, ec);
  return {};
}

}  // namespace orvod::platform
