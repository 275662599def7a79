// Small ASCII string helpers.
#pragma once

#include <string>
#include <string_view>

namespace orvod {

bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
// Trims ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trimSpace(std::string_view s);
// The value of a hexadecimal digit of either case, or -1.
int hexDigitValue(char c);

}  // namespace orvod
