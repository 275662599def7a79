/*
 * Checks which URLs are tried for a server address and in what order. An orvo or http address
 * gives one http candidate; orvos, https or no known prefix gives https first and http second.
 * Whole lists are compared, so both order and count matter.
 */
#include "server/candidates.h"

#include <gtest/gtest.h>

namespace orvod {
namespace {

// The info URL is the base plus "/info" in each case, so the table states only the base and the
// parsed address.
ServerCandidate cand(const std::string& base, const std::string& parsed) {
  return {.infoUrl = base + "/info", .baseUrl = base, .parsedAddress = parsed};
}

TEST(ServerCandidates, EveryAddressForm) {
  struct Case {
    std::string address;
    std::vector<ServerCandidate> want;
  };
  Case cases[] = {
      {"orvo://h:1212/", {cand("http://h:1212", "orvo://h:1212/")}},
      {"orvo://h", {cand("http://h", "orvo://h")}},
      {"orvos://h", {cand("https://h", "orvos://h"), cand("http://h", "orvo://h")}},
      {"orvos://h:1212///", {cand("https://h:1212", "orvos://h:1212///"),
                             cand("http://h:1212", "orvo://h:1212")}},
      {"http://h:8080/", {cand("http://h:8080", "orvo://h:8080")}},
      {"https://h:8443/", {cand("https://h:8443", "orvos://h:8443"),
                           cand("http://h:8443", "orvo://h:8443")}},
      {"h", {cand("https://h", "orvos://h"), cand("http://h", "orvo://h")}},
      {"h:1212", {cand("https://h:1212", "orvos://h:1212"), cand("http://h:1212", "orvo://h:1212")}},
      {"h/game/", {cand("https://h/game", "orvos://h/game"), cand("http://h/game", "orvo://h/game")}},
      {"orvo://h/sub/path/", {cand("http://h/sub/path", "orvo://h/sub/path/")}},
      // Taken exactly as given: no trimming, prefixes in their exact case.
      {" h ", {cand("https:// h ", "orvos:// h "), cand("http:// h ", "orvo:// h ")}},
      {"ORVO://h", {cand("https://ORVO://h", "orvos://ORVO://h"),
                    cand("http://ORVO://h", "orvo://ORVO://h")}},
      {"Https://h", {cand("https://Https://h", "orvos://Https://h"),
                     cand("http://Https://h", "orvo://Https://h")}},
      {"", {cand("https://", "orvos://"), cand("http://", "orvo://")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("address \"" + c.address + "\"");
    EXPECT_EQ(buildServerCandidates(c.address), c.want);
  }
}

}  // namespace
}  // namespace orvod
