#include "net/proxy_env.h"

#include <gtest/gtest.h>

#include <map>

#include "net/url.h"

namespace orvod::net {
namespace {

EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string proxyFor(const std::string& url, const std::map<std::string, std::string>& env) {
  auto parsed = parseUrl(url);
  EXPECT_TRUE(parsed.ok()) << url;
  auto p = proxyForUrl(*parsed, fakeEnv(env));
  if (!p.ok()) return "error: " + p.error().message();
  return *p ? (*p)->parsed.hostPort() : "direct";
}

TEST(ProxyRule, ChoosesByScheme) {
  std::map<std::string, std::string> env = {{"HTTP_PROXY", "http://hp:3128"},
                                            {"https_proxy", "sp:8080"}};
  EXPECT_EQ(proxyFor("http://example.com/", env), "hp:3128");
  EXPECT_EQ(proxyFor("https://example.com/", env), "sp:8080");
  // The upper-case name wins over the lower-case one.
  EXPECT_EQ(proxyFor("https://example.com/",
                     {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}}),
            "upper:1");
  EXPECT_EQ(proxyFor("http://example.com/", {{"HTTPS_PROXY", "http://sp:1"}}), "direct");
  EXPECT_EQ(proxyFor("http://example.com/", {}), "direct");
}

TEST(ProxyRule, LoopbackAndNoProxyGoDirect) {
  struct Case {
    const char* url;
    const char* noProxy;
    const char* want;
  } cases[] = {
      {"http://localhost:8080/", "", "direct"},
      {"http://127.0.0.1/", "", "direct"},
      {"http://127.9.9.9/", "", "direct"},
      {"http://[::1]:80/", "", "direct"},
      {"http://example.com/", "", "p:1"},
      {"http://example.com/", "*", "direct"},
      {"http://example.com/", "example.com", "direct"},
      {"http://a.example.com/", "example.com", "direct"},
      {"http://example.com/", ".example.com", "p:1"},
      {"http://a.example.com/", ".example.com", "direct"},
      {"http://a.example.com/", "*.example.com", "direct"},
      {"http://notexample.com/", "example.com", "p:1"},
      {"http://EXAMPLE.com/", " Example.COM ", "direct"},
      {"http://example.com:8080/", "example.com:8080", "direct"},
      {"http://example.com/", "example.com:8080", "p:1"},
      {"http://example.com/", "example.com:80", "direct"},
      {"http://10.1.2.3/", "10.0.0.0/8", "direct"},
      {"http://11.1.2.3/", "10.0.0.0/8", "p:1"},
      {"http://192.168.1.5:81/", "192.168.1.5", "direct"},
      {"http://192.168.1.5:81/", "192.168.1.5:80", "p:1"},
      {"http://other.org/", "a.com,, other.org", "direct"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxyFor(c.url, {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", c.noProxy}}), c.want)
        << c.url << " with NO_PROXY=" << c.noProxy;
  }
  EXPECT_EQ(proxyFor("http://example.com/", {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "*"}}),
            "direct");
}

TEST(ProxyRule, InvalidProxyIsAnErrorWithoutCredentials) {
  auto text = proxyFor("http://example.com/", {{"HTTP_PROXY", "http://user:s3cret@bad host:x"}});
  EXPECT_EQ(text.rfind("error: invalid proxy address in HTTP_PROXY", 0), 0u) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(proxyFor("http://example.com/", {{"HTTP_PROXY", "ftp://p:21"}}).rfind("error: ", 0),
            0u);
  // A bare host:port means http.
  EXPECT_EQ(proxyFor("http://example.com/", {{"HTTP_PROXY", "p:3128"}}), "p:3128");
  // An invalid proxy does not matter for hosts that never use it.
  EXPECT_EQ(proxyFor("http://127.0.0.1/", {{"HTTP_PROXY", "http://bad host"}}), "direct");
}

}  // namespace
}  // namespace orvod::net
