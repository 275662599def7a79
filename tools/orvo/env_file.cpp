/*
 * Reads an environment file into "NAME=value" strings. Each line is trimmed, stripped of "export "
 * and checked by isEnvAssignment() before its value is unquoted, and one bad line rejects the
 * whole file.
 */
#include "orvo/env_file.h"

#include <fstream>

namespace orvo::cli {
namespace {

std::string trim(const std::string& s) {
  // Including the carriage return lets files with CRLF line ends work.
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

bool isEnvAssignment(const std::string& entry) {
  const auto eq = entry.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = entry[i];
    const bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> readEnvFile(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read the environment file " + path;
    return std::nullopt;
  }
  std::vector<std::string> entries;
  std::string raw;
  // Counts skipped lines too, so the number in an error matches the file.
  for (int number = 1; std::getline(in, raw); ++number) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
    if (!isEnvAssignment(line)) {
      error = path + ":" + std::to_string(number) + ": not a NAME=value line";
      return std::nullopt;
    }
    const auto eq = line.find('=');
    std::string value = line.substr(eq + 1);
    // The size test keeps a lone quote from matching itself as both ends. Only the outer pair
    // goes; escapes inside are left as they are.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    entries.push_back(line.substr(0, eq) + "=" + value);
  }
  return entries;
}

}  // namespace orvo::cli
