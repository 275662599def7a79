// URL query strings as form values: parsed into sorted keys, encoded anew.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvod {

// Keys in byte order, each with its values in the order they appeared.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Parses "a=1&b=x+y&c=%26". "+" reads as a space; a pair with a malformed
// escape is skipped, as are empty pairs.
QueryValues parseQuery(std::string_view query);

// "k=v&k2=v2" with the keys sorted and every byte other than ASCII letters,
// digits and "-_.~" percent-escaped (a space too, as "%20").
std::string encodeQuery(const QueryValues& values);

std::string percentEscape(std::string_view s);

}  // namespace orvod
