// What orvo does when things go wrong: a server that cannot be reached or
// serves damaged content ends a run with status 1 and the daemon's own
// message; a bad command line, a missing daemon or a missing environment file
// end it with the status that `orvo --help` lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <sstream>

#include "tools/tools_world.h"

namespace orvod::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The error message of the response in orvo --json output.
std::string responseMessage(const std::string& jsonLines) {
  std::istringstream in(jsonLines);
  for (std::string line; std::getline(in, line);) {
    auto msg = nlohmann::json::parse(line, nullptr, false);
    if (msg.is_object() && msg.value("type", "") == "response") {
      return msg["error"].value("message", "");
    }
  }
  return "";
}

// Connection failures say how long the attempt took ("after 0 ms"), which
// differs from run to run.
// (Plain string work: <regex> trips GCC 12's maybe-uninitialized warning
// under the sanitizers.)
std::string withoutTimings(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find("after ", at)) != std::string::npos;) {
    std::size_t end = hit + 6;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > hit + 6 && text.compare(end, 3, " ms") == 0) {
      out.append(text, at, hit - at).append("after N ms");
      at = end + 3;
    } else {
      out.append(text, at, end - at);
      at = end;
    }
  }
  return out.append(text, at, std::string::npos);
}

struct ServerFault {
  const char* name;
  bool corrupt;             // the demo server damages one file; else nothing listens
  const char* form;
  const char* messagePart;  // in the daemon's message
};

void PrintTo(const ServerFault& f, std::ostream* os) { *os << f.name; }

class OrvoServerFaultE2E : public ::testing::TestWithParam<ServerFault> {};

TEST_P(OrvoServerFaultE2E, InstallFailsWithTheDaemonsMessage) {
  const ServerFault& fault = GetParam();
  std::unique_ptr<DemoServer> demo;
  std::string address = "http://127.0.0.1:" + std::to_string(closedPort());
  TempDir base;
  std::vector<std::string> common = {"--base", base.path().string()};
  if (fault.corrupt) {
    demo = std::make_unique<DemoServer>(DemoSize{}, std::vector<std::string>{"--corrupt"});
    address = demo->address(fault.form);
    common.insert(common.end(), {"--env-file", demo->envFile().string()});
  }
  auto args = common;
  args.insert(args.end(), {"--json", "install", address});
  const auto json = runOrvo(args);
  EXPECT_EQ(json.exitCode, 1) << json.out << json.err;
  const std::string message = responseMessage(json.out);
  EXPECT_THAT(message, HasSubstr(fault.messagePart));

  args = common;
  args.insert(args.end(), {"install", address});
  const auto plain = runOrvo(args);
  EXPECT_EQ(plain.exitCode, 1) << plain.out << plain.err;
  EXPECT_EQ(withoutTimings(plain.err), withoutTimings("orvo: install failed: " + message + "\n"));
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("Installed"), std::string::npos) << plain.out;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OrvoServerFaultE2E,
    ::testing::Values(ServerFault{"Refused", false, "", "connection refused"},
                      ServerFault{"DamagedStream", true, "manifest", "Content hash mismatch for "},
                      ServerFault{"DamagedZip", true, "zip", "Zip hash mismatch. Expected "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OrvoStatusE2E, UnreachableServerIsStatusError) {
  TempDir base;
  const auto run = runOrvo({"--base", base.path().string(), "status",
                            "http://127.0.0.1:" + std::to_string(closedPort())});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.out, StartsWith("error: "));
  EXPECT_THAT(run.out, HasSubstr("connection refused"));
}

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  const char* outPart;  // in standard output, or "" for nothing to check
  const char* errPart;  // in standard error, or ""
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class OrvoCommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(OrvoCommandLineTest, ExitStatusAndText) {
  const auto& c = GetParam();
  TempDir base;
  auto args = c.args;
  for (auto& a : args) {
    if (a == "BASE") a = base.path().string();
  }
  const auto run = runOrvo(args);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr(c.outPart));
  EXPECT_THAT(run.err, HasSubstr(c.errPart));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrvoCommandLineTest,
    ::testing::Values(
        CommandLineCase{"Help", {"--help"}, 0, "Exit status:\n  0    done", ""},
        CommandLineCase{"HelpListsInterrupt", {"--help"}, 0, "130  interrupted with Ctrl-C", ""},
        CommandLineCase{"NoCommand", {}, 2, "", "A command is required"},
        CommandLineCase{"UnknownCommand", {"fly"}, 2, "", "not expected: fly"},
        CommandLineCase{"MissingAddress", {"install"}, 2, "", "address is required"},
        CommandLineCase{"LaunchWithoutUser", {"launch", "x"}, 2, "", "--user is required"},
        CommandLineCase{"BadEnvEntry", {"--env", "=x", "status", "x"}, 2, "", "NAME=value"},
        CommandLineCase{"MissingEnvFile",
                        {"--env-file", "/nonexistent/demo.env", "status", "x"},
                        2, "", "cannot read the environment file"},
        CommandLineCase{"MissingDaemon",
                        {"--daemon", "/nonexistent/orvod", "status", "x"},
                        4, "", "cannot start /nonexistent/orvod"},
        CommandLineCase{"KillWithoutGame",
                        {"--base", "BASE", "kill"},
                        1, "", "orvo: killGame failed: no game process running"},
        CommandLineCase{"DeleteContent", {"--base", "BASE", "delete-content"}, 0,
                        "Content removed.", ""},
        CommandLineCase{"JsonPassesLinesThrough",
                        {"--base", "BASE", "--json", "delete-engines"},
                        0, R"({"type":"response","id":1,"ok":true})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvod::test
