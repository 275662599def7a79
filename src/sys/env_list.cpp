/*
 * Filters, indexes and extends lists of "NAME=value" strings, returning new containers and leaving
 * the process environment as it is.
 */
#include "sys/env_list.h"

#include <algorithm>
#include <unordered_set>

extern char** environ;

namespace orvod {
namespace {

std::string envName(const std::string& entry) {
  // "=C:=..." style names start with "=": look for the separator after it.
  auto eq = entry.find('=', entry.empty() || entry[0] != '=' ? 0 : 1);
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

}  // namespace

std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // Walking backwards makes the first sighting of a name its last entry; the reverse below
  // restores the order. "A=1", "B=2", "A=3" gives "B=2", "A=3".
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->empty()) continue;
    if (seen.insert(envName(*it)).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::map<std::string, std::string> envMap(const std::vector<std::string>& env) {
  std::map<std::string, std::string> out;
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

std::vector<std::string> prependEnvPath(std::vector<std::string> env, const std::string& key,
                                        const std::string& value) {
  if (value.empty()) return env;
  const std::string prefix = key + "=";
  for (auto& entry : env) {
    // The prefix includes the "=", so key "PATH" does not match "PATHEXT=x"; rfind from position 0
    // tests only the start.
    if (entry.rfind(prefix, 0) == 0) {
      entry = prefix + value + ":" + entry.substr(prefix.size());
      return env;
    }
  }
  env.push_back(prefix + value);
  return env;
}

std::vector<std::string> currentEnviron() {
  std::vector<std::string> out;
  // The array ends with a null pointer, and environ itself may be null, for instance after
  // clearenv().
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace orvod
