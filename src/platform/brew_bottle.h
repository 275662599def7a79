// One native library fetched as a Homebrew bottle: the formula lookup, the
// registry pull token, the download with its digest check and the flattened
// extraction of the bottle's "lib" directory.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace orvod {
class OperationControl;
}

namespace orvod::platform {

struct BrewBottle {
  std::string url;
  std::string sha256;  // hexadecimal, either case
};

// "bottle" / "stable" / "files" of a formula, keyed by platform key. Keys
// match without regard to case; other keys and mistyped members are ignored.
struct BrewFormula {
  std::map<std::string, BrewBottle> files;
};

// A body that is not JSON is a Parse error.
Result<BrewFormula> parseBrewFormula(std::string_view body);

// The first of the running system's bottle candidates that `formula` offers,
// with its key; else "brew bottle not found for platform: %s (available: %s)".
Result<std::pair<std::string, BrewBottle>> chooseBottle(const BrewFormula& formula,
                                                        bool sonomaOrNewer);

// Asks the container registry (download/registry_settings.h) for a pull token
// of repository `repo` ("homebrew/core/zstd"). A status outside 2xx fails
// with "token request failed: <status>". No error text carries the token.
Result<std::string> getGhcrToken(OperationControl& ops, std::string_view repo);

// Fetches the bottle of formula `repo` into `extraDir` unless `libName` is
// already present there: formula, token (its failure ignored), one download
// (pause and cancel honoured, "downloading-deps" progress), SHA-256 check
// against the formula (a mismatch deletes the archive), then every
// ".../lib/...dylib" entry lands directly in `extraDir`. The archive is
// deleted after a successful extraction.
Error ensureBrewLib(OperationControl& ops, const std::filesystem::path& extraDir,
                    std::string_view repo, std::string_view libName, bool sonomaOrNewer);

}  // namespace orvod::platform
