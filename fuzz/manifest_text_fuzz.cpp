// Content manifest texts. Whatever parses must build into a text that parses
// back to the same entries.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "content/manifest_text.h"

// Parses the input, builds a text from its entries and parses that again; a mismatch aborts, which
// the fuzzer reports as a crash, while input the first parse rejects just ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entries = orvod::parseManifestText(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entries.ok()) return 0;
  auto sorted = entries.value();
  const std::string built = orvod::buildManifestText(sorted);
  auto again = orvod::parseManifestText(built);
  // The size check must precede the loop, which indexes both lists by position, so a reordered
  // entry also counts as changed.
  if (!again.ok() || again.value().size() != sorted.size()) {
    std::fprintf(stderr, "built manifest does not parse back\n");
    std::abort();
  }
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& a = sorted[i];
    const auto& b = again.value()[i];
    if (a.path != b.path || a.hashBuf != b.hashBuf) {
      std::fprintf(stderr, "entry %zu changed on the way back\n", i);
      std::abort();
    }
  }
  return 0;
}
