// The bracket pre-scan that bounds JSON documents before they are parsed:
// whatever it lets through must parse into a tree within its limits, or the
// parser and its recursive walks would meet input the scan never saw.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/json_read.h"

namespace {

constexpr orvod::JsonLimits kLimits{4096, 8, 64};

// Depth and node count of `root`, walked without recursion.
std::pair<int, std::size_t> shape(const nlohmann::json& root) {
  int deepest = 0;
  std::size_t nodes = 0;
  std::vector<std::pair<const nlohmann::json*, int>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    ++nodes;
    if (node->is_structured()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
    }
  }
  return {deepest, nodes};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!orvod::checkJsonLimits(text, kLimits).ok()) return 0;
  // The first value, as the lenient readers take it.
  nlohmann::json value;
  try {
    std::istringstream in(text);
    in >> value;
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  const auto [depth, nodes] = shape(value);
  if (depth > kLimits.maxDepth || nodes > 2 * kLimits.maxTokens + 1) {
    std::fprintf(stderr, "passed the limits but parsed %d deep with %zu nodes\n", depth, nodes);
    std::abort();
  }
  return 0;
}
