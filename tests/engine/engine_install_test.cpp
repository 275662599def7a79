/*
 * Runs the engine and module installation against a loopback HTTP server and checks the files,
 * progress events, requests and error texts it leaves behind. EngineFixture supplies the service
 * and its database, and EngineServer publishes archives through two manifests whose URLs it places
 * in the environment. A test usually publishes a build, adds a content version with dependency
 * rows, calls ensureEngineAndModules with that version's id and then inspects the directories. The
 * fixture must be built before the server, which stores its archives in the fixture's directory.
 * Manifests and the engine archive are read at request time, so a test can change them between two
 * calls.
 */
#include "engine/engine_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "download/sha256.h"
#include "engine/module_install.h"
#include "engine_fixture.h"
#include "server/server_info.h"
#include "support/http_test_server.h"

namespace orvod {
namespace {

using test::EngineFixture;
using test::makeZip;
using test::readFile;
using test::ResponseSpec;
using test::ScopedEnv;
using test::TestHttpServer;
using test::writeFile;

// The hash function takes a file, so the bytes go through `scratch`, which is overwritten by each
// call. The result is used unchecked, so `scratch` must be writable.
std::string sha256Of(const std::string& bytes, const std::filesystem::path& scratch) {
  writeFile(scratch, bytes);
  return sha256Hex(*sha256File(scratch));
}

// Counts exact path matches over everything the server has recorded so far. A test that makes two
// calls therefore sees the sum, not the count of the second call.
int countRequests(const TestHttpServer& srv, const std::string& path) {
  int n = 0;
  for (const auto& r : srv.requests()) n += r.path == path ? 1 : 0;
  return n;
}

BuildInfo buildWithEngine(const std::string& version) {
  BuildInfo b;
  b.engine_version = version;
  return b;
}

// An engine build with an app bundle, published in a manifest on a loopback
// server.
struct EngineServer {
  // The handlers hold `this` and read `zip`, `manifest` and `modules` when a request arrives.
  // Later edits to these members thus take effect without registering again, and the object must
  // not be moved.
  explicit EngineServer(EngineFixture& f) {
    zip = makeZip(f.dir / "engine-src", f.dir / "engine.zip",
                  {{"Zendro.Client.app/Contents/MacOS/Zendro.Client*", "#!/bin/sh\n"},
                   {"Zendro.Client.app/Contents/Info.plist", "plist"},
                   {"README", "engine"}});
    sha = sha256Of(zip, f.dir / "scratch");
    srv.on("GET", "/engine.zip", [this](const auto& req) { return test::serveBytes(req, zip); });
    srv.on("GET", "/manifest.json", [this](const auto&) {
      ResponseSpec r;
      r.body = manifest.dump();
      return r;
    });
    srv.on("GET", "/modules.json", [this](const auto&) {
      ResponseSpec r;
      r.body = modules.dump();
      return r;
    });
    // The service already exists at this point, so the tests depend on these URLs being looked up
    // when a manifest is fetched, not when the service is built.
    f.env.set("ORVO_ENGINE_MANIFEST_URL", srv.url("/manifest.json"));
    f.env.set("ORVO_MODULES_MANIFEST_URL", srv.url("/modules.json"));
  }
  // Every version points at the same /engine.zip. The hash is passed in rather than taken from
  // `sha`, so a test can publish a wrong, empty or differently cased one.
  void publish(const std::string& version, const std::string& shaText, const std::string& sig = "") {
    manifest[version]["platforms"]["osx-arm64"] = {
        {"url", srv.url("/engine.zip")}, {"sha256", shaText}, {"sig", sig}};
  }
  // Publishes module `name` at `version` with a zip holding `name`.dll.
  void publishModule(EngineFixture& f, const std::string& name, const std::string& version,
                     const std::string& dll = "dll") {
    const std::string path = "/m-" + name + "-" + version + ".zip";
    moduleZips[path] = makeZip(f.dir / "module-src", f.dir / "module.zip", {{name + ".dll", dll}});
    // This handler owns a copy of the bytes, unlike the one for the engine: changing `moduleZips`
    // afterwards does not alter what is served. The path for Robust 1.0 is "/m-Robust-1.0.zip".
    const std::string bytes = moduleZips[path];
    srv.on("GET", path, [bytes](const auto& req) { return test::serveBytes(req, bytes); });
    modules[name]["versions"][version]["platforms"]["osx-arm64"] = {
        {"url", srv.url(path)}, {"sha256", sha256Of(bytes, f.dir / "scratch")}};
  }

  TestHttpServer srv;
  std::string zip;
  std::string sha;
  nlohmann::json manifest = nlohmann::json::object();
  nlohmann::json modules = nlohmann::json::object();
  std::map<std::string, std::string> moduleZips;
};

// Follows one engine from manifest to disk, then repeats the call. The signature is published with
// blanks and a newline around it to tell the two ways of reading it apart: engine.sig keeps the
// text as published, getEngineSignature trims it.
TEST(EnsureEngine, DownloadsVerifiesAndUnpacksAMissingEngine) {
  EngineFixture f;
  EngineServer es(f);
  std::string upper = es.sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  es.publish("1.2.0", upper, "  signature-text\n");  // an upper-case hash matches
  const auto id = f.addVersion({{"Zendro", "1.2.0"}});

  auto err = ensureEngineAndModules(f.svc->engineSite(), buildWithEngine("1.2.0"), id);
  ASSERT_TRUE(err.ok()) << err.message();

  const auto engines = f.svc->enginesDir;
  EXPECT_TRUE(std::filesystem::exists(engines / "1.2.0.zip"));  // kept
  EXPECT_FALSE(std::filesystem::exists(engines / "1.2.0.zip.part"));
  EXPECT_EQ(readFile(engines / "1.2.0" / "engine.sig"), "  signature-text\n");
  struct stat st {};
  ASSERT_EQ(::stat((engines / "1.2.0" / "engine.sig").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(getEngineSignature(f.svc->enginesDir, "1.2.0"), "signature-text");
  EXPECT_EQ(getEngineExecutable(f.svc->enginesDir, "1.2.0"),
            engines / "1.2.0" / "Zendro.Client.app" / "Contents" / "MacOS" / "Zendro.Client");
  EXPECT_EQ(getEngineZipPath(f.svc->enginesDir, "1.2.0"), engines / "1.2.0.zip");
  EXPECT_TRUE(isEngineInstalled(f.svc->enginesDir, "1.2.0"));

  const auto events = f.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().stage, "downloading-engine");
  EXPECT_EQ(events.front().message, "Downloading engine 1.2.0");
  EXPECT_FALSE(events.front().percent.has_value());
  EXPECT_EQ(events.back().stage, "extracting-engine");
  EXPECT_EQ(events.back().percent, 100);
  // The "Zendro" row stands for the engine itself and is not counted as a module. With no other
  // row, the module stage is skipped along with its manifest request.
  EXPECT_FALSE(f.sawStage("downloading-modules"));  // only the engine row
  EXPECT_EQ(countRequests(es.srv, "/modules.json"), 0);

  // Installed now: a second call fetches nothing and says nothing.
  const auto before = es.srv.requests().size();
  ASSERT_TRUE(ensureEngineAndModules(f.svc->engineSite(), buildWithEngine("1.2.0"), id).ok());
  EXPECT_EQ(es.srv.requests().size(), before);
}

// The build asks for 0.20.1 while the directory is called 0.20.1.0. The two count as the same
// engine, so neither the network nor the progress callback is used.
TEST(EnsureEngine, AlreadyUnpackedFetchesNoManifest) {
  EngineFixture f;
  EngineServer es(f);
  writeFile(f.svc->enginesDir / "0.20.1.0" / "Zendro.Client.dll", "dll");
  const auto id = f.addVersion({{"Zendro", "0.20.1"}});
  ASSERT_TRUE(ensureEngineAndModules(f.svc->engineSite(), buildWithEngine("0.20.1"), id).ok());
  EXPECT_TRUE(es.srv.requests().empty());
  EXPECT_TRUE(f.events().empty());
}

TEST(EnsureEngine, Failures) {
  // Set before the fixture is built, because the service must already see the variable when it is
  // created; the assertion on skipHash confirms that. The hash mismatch below must still be
  // reported despite it.
  ScopedEnv skip;
  skip.set("ORVO_SKIP_HASH", "1");  // governs content archives only
  EngineFixture f;
  ASSERT_TRUE(f.svc->skipHash);
  EngineServer es(f);
  es.publish("1.0.0", std::string(64, '0'));
  // Version 2.0.0 exists but lists only other platforms, so the lookup gets past the version and
  // fails at the platform. That keeps its error apart from the one for 3.0.0, which is not listed
  // at all.
  es.manifest["2.0.0"]["platforms"]["linux-x64"] = {{"url", es.srv.url("/engine.zip")}};
  es.manifest["2.0.0"]["platforms"]["win-x64"] = {{"url", es.srv.url("/engine.zip")}};
  const auto id = f.addVersion({});

  struct Case {
    std::string version;
    std::string error;
  };
  const Case cases[] = {
      {"1.0.0", "Engine sha256 mismatch. Expected " + std::string(64, '0') + ", got " + es.sha},
      {"3.0.0", "Engine version 3.0.0 not found in manifest"},
      {"2.0.0", "Engine build not found for platform osx-arm64"},
      {"", "Engine version missing"},
  };
  for (const auto& c : cases) {
    auto err = ensureEngineAndModules(f.svc->engineSite(), buildWithEngine(c.version), id);
    EXPECT_EQ(err.message(), c.error) << c.version;
    // For the empty version this path collapses to README directly in the engines directory, so
    // the check also shows that nothing was unpacked there.
    EXPECT_FALSE(std::filesystem::exists(f.svc->enginesDir / c.version / "README")) << c.version;
  }
  // The mismatching archive stays; no engine directory was made for it.
  EXPECT_TRUE(std::filesystem::exists(f.svc->enginesDir / "1.0.0.zip"));
  EXPECT_FALSE(std::filesystem::exists(f.svc->enginesDir / "1.0.0"));

  // An empty expected hash is not compared.
  es.publish("1.0.0", "");
  ASSERT_TRUE(ensureEngineAndModules(f.svc->engineSite(), buildWithEngine("1.0.0"), id).ok());
  EXPECT_TRUE(std::filesystem::exists(f.svc->enginesDir / "1.0.0" / "README"));
}

TEST(EngineInstalled, DirectoryNameRules) {
  EngineFixture f;
  const auto engines = f.svc->enginesDir;
  writeFile(engines / "0.20.1.0" / "Zendro.Client.dll", "dll");
  writeFile(engines / "0.30" / "Zendro.Client.app" / "x", "");
  writeFile(engines / "0.40.1" / "bin" / "tool", "#!", 0755);  // any executable counts
  writeFile(engines / "0.50.1" / "notes.txt", "");             // nothing launchable
  writeFile(engines / "0.60.10" / "Zendro.Client.dll", "dll");
  struct Case {
    const char* version;
    bool installed;
  };
  const Case cases[] = {
      {"0.20.1", true},   {"0.20.1.0", true}, {" 0.20.1\t", true}, {"0.20", true}, {"0.2", false},
      {"0.30.2", true},   {"0.40.1", true},   {"0.50.1", false},   {"0.60.1", false},
      {"", false},        {"0.20.1.0.5", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isEngineInstalled(f.svc->enginesDir, c.version), c.installed) << c.version;

  // For an engine that is not installed the usual bundle path is still returned, so a path from
  // this function does not prove that the file exists.
  EXPECT_EQ(getEngineExecutable(f.svc->enginesDir, "9.9"),
            engines / "9.9" / "Zendro.Client.app" / "Contents" / "MacOS" / "Zendro.Client");
  // The directory exists but has no engine.sig, which gives an empty signature rather than an
  // error.
  EXPECT_EQ(getEngineSignature(f.svc->enginesDir, "0.20.1.0"), "");
  EXPECT_FALSE(engineDirHasExe(engines / "missing"));
}

// Three modules take three ways: Robust is missing and gets downloaded, Old is present in another
// version and is left alone, and Unlisted is absent from the manifest and is passed over without
// an error.
TEST(EnsureModules, DownloadsMissingModulesAndSkipsUnknownOnes) {
  EngineFixture f;
  EngineServer es(f);
  writeFile(f.svc->enginesDir / "1.0" / "Zendro.Client.dll", "dll");
  es.publishModule(f, "Robust", "1.0");
  es.publishModule(f, "Old", "2.0");
  writeFile(f.svc->modulesDir / "Old" / "1.0" / "Old.dll", "old");  // any version counts
  const auto id =
      f.addVersion({{"Zendro", "1.0"}, {"Robust", "1.0"}, {"Old", "2.0"}, {"Unlisted", "3.0"}});

  auto err = ensureEngineAndModules(f.svc->engineSite(), buildWithEngine("1.0"), id);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(readFile(f.svc->modulesDir / "Robust" / "1.0" / "Robust.dll"), "dll");
  EXPECT_TRUE(std::filesystem::exists(f.svc->modulesDir / "Robust-1.0.zip"));
  EXPECT_FALSE(std::filesystem::exists(f.svc->modulesDir / "Old" / "2.0"));
  EXPECT_FALSE(std::filesystem::exists(f.svc->modulesDir / "Unlisted"));
  EXPECT_EQ(countRequests(es.srv, "/modules.json"), 1);
  EXPECT_EQ(countRequests(es.srv, "/m-Old-2.0.zip"), 0);
  ASSERT_FALSE(f.events().empty());
  EXPECT_EQ(f.events().front().stage, "downloading-modules");
  // The count covers the rows other than the engine's: Robust, Old and Unlisted make 3, although
  // only Robust is fetched.
  EXPECT_EQ(f.events().front().message, "Downloading 3 modules");
  EXPECT_TRUE(f.sawStage("extracting-modules"));
  EXPECT_FALSE(
      areModulesInstalled(f.svc->db(), f.svc->modulesDir, id));  // Unlisted has no directory

  // Installed modules still get the event and the manifest fetch.
  const auto id2 = f.addVersion({{"Zendro", "1.0"}, {"Robust", "1.0"}, {"Old", "2.0"}});
  ASSERT_TRUE(ensureEngineAndModules(f.svc->engineSite(), buildWithEngine("1.0"), id2).ok());
  // Counts run over both calls: the manifest was fetched once per call, while the Robust archive
  // was fetched in the first call only.
  EXPECT_EQ(countRequests(es.srv, "/modules.json"), 2);
  EXPECT_EQ(countRequests(es.srv, "/m-Robust-1.0.zip"), 1);
}

TEST(EnsureModules, MissingPlatformAndHashMismatch) {
  EngineFixture f;
  EngineServer es(f);
  writeFile(f.svc->enginesDir / "1.0" / "Zendro.Client.dll", "dll");
  es.publishModule(f, "Robust", "1.0");
  // Replaces the correct hash that publishModule has just computed, so the download succeeds and
  // only the comparison fails.
  es.modules["Robust"]["versions"]["1.0"]["platforms"]["osx-arm64"]["sha256"] = "ABCD";
  // The platform lookup fails before any download, so this URL is not contacted and need not lead
  // anywhere.
  es.modules["NoMac"]["versions"]["1.0"]["platforms"]["linux-x64"] = {{"url", "http://127.0.0.1:1/x"}};

  auto noMac = ensureEngineAndModules(f.svc->engineSite(), buildWithEngine("1.0"),
                                      f.addVersion({{"NoMac", "1.0"}}));
  EXPECT_EQ(noMac.message(), "Module NoMac missing build for osx-arm64");
  auto bad = ensureEngineAndModules(f.svc->engineSite(), buildWithEngine("1.0"),
                                    f.addVersion({{"Robust", "1.0"}}));
  // The expected hash appears in the message just as the manifest spells it. The actual one is
  // recomputed from the zip in the modules directory, which also shows that a mismatching archive
  // is kept there.
  EXPECT_EQ(bad.message(), std::string("Module Robust sha256 mismatch. Expected ABCD, got ") +
                               sha256Hex(*sha256File(f.svc->modulesDir / "Robust-1.0.zip")));
  EXPECT_FALSE(std::filesystem::exists(f.svc->modulesDir / "Robust" / "1.0"));
}

TEST(EngineSafety, VersionsAndNamesThatLeaveTheirDirectoryAreRefused) {
  EngineFixture f;
  EngineServer es(f);
  for (const char* v : {"../x", "/tmp/abs", "a/b", "..", "."}) {
    // Each odd version is published with the right hash and a working URL, so nothing but the
    // check on the version itself can make the call fail.
    es.publish(v, es.sha);
    auto err = ensureEngineAndModules(f.svc->engineSite(), buildWithEngine(v), f.addVersion({}));
    EXPECT_NE(err.message().find("Invalid engine version"), std::string::npos) << v;
    // downloadEngine is also called directly, because it has to refuse such a version by itself
    // and with the same text, not rely on its caller having done so.
    EXPECT_EQ(downloadEngine(f.svc->ops(), f.svc->enginesDir, v).message(), err.message()) << v;
    EXPECT_TRUE(getEngineExecutable(f.svc->enginesDir, v).empty());
  }
  EXPECT_FALSE(std::filesystem::exists(f.svc->baseDir / "x"));
  EXPECT_FALSE(std::filesystem::exists(f.svc->baseDir / "x.zip.part"));
  EXPECT_EQ(countRequests(es.srv, "/engine.zip"), 0);

  // A sibling of the engines directory holding a build does not count.
  writeFile(f.svc->baseDir / "outside" / "Zendro.Client.dll", "dll");
  EXPECT_FALSE(isEngineInstalled(f.svc->enginesDir, "../outside"));

  // Modules: hostile names and versions listed in both the rows and the
  // manifest are refused before anything is written.
  writeFile(f.svc->enginesDir / "1.0" / "Zendro.Client.dll", "dll");
  es.publishModule(f, "..", "1.0");
  es.publishModule(f, "Good", "../../escape");
  for (const auto& [name, version, what] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"..", "1.0", "Invalid module name"}, {"Good", "../../escape", "Invalid module version"}}) {
    // The engine row and the client written above let the call get past the engine step, so that
    // the error comes from the module.
    const auto id = f.addVersion({{"Zendro", "1.0"}, {name, version}});
    // The name ".." would lead to the parent of the modules directory. That must not pass for an
    // installed module, or the call could end without an error.
    EXPECT_FALSE(areModulesInstalled(f.svc->db(), f.svc->modulesDir, id));
    auto err = ensureEngineAndModules(f.svc->engineSite(), buildWithEngine("1.0"), id);
    EXPECT_NE(err.message().find(what), std::string::npos) << err.message();
  }
  // Joined to modulesDir / "Good", the version "../../escape" climbs to the directory that
  // contains the modules directory, which is where a stray file would show up.
  EXPECT_FALSE(std::filesystem::exists(f.svc->baseDir / "escape"));
  EXPECT_FALSE(std::filesystem::exists(f.svc->baseDir / "..-1.0.zip"));
  EXPECT_EQ(countRequests(es.srv, "/m-..-1.0.zip"), 0);
}

// A zip of `files` in the given order, its last entry's data damaged: its
// extraction fails after every entry before it has been written.
std::string zipWithBrokenLastEntry(EngineFixture& f,
                                   const std::vector<std::pair<std::string, std::string>>& files) {
  // The files come as a vector and are named one by one on the command line because their order
  // matters; makeZip takes a sorted map and leaves the order to zip's directory walk.
  const auto work = f.dir / "broken-src";
  const auto zipPath = f.dir / "broken.zip";
  std::filesystem::remove_all(work);
  std::string names;
  for (const auto& [name, content] : files) {
    writeFile(work / name, content);
    names += " '" + name + "'";
  }
  test::ChildProcess sh({"/bin/sh", "-c",
                         "cd '" + work.string() + "' && rm -f '" + zipPath.string() + "' && zip -q '" +
                             zipPath.string() + "'" + names});
  sh.closeStdin();
  (void)sh.readAllLines();
  auto st = sh.wait();
  EXPECT_TRUE(st && st->exited && st->code == 0) << sh.stderrText();
  std::string zip = readFile(zipPath);
  // Finds the local header of the last entry by its four-byte signature. The length is given
  // explicitly so that exactly these four bytes are searched for.
  const auto at = zip.rfind(std::string("PK\x03\x04", 4));
  // Zip lengths are stored low byte first: the bytes 07 00 read as 7.
  const auto le16 = [&](std::size_t i) {
    return static_cast<std::size_t>(static_cast<unsigned char>(zip[i])) |
           static_cast<std::size_t>(static_cast<unsigned char>(zip[i + 1])) << 8;
  };
  // A local header has 30 fixed bytes, with the name length at offset 26 and the extra field's
  // length at 28; the data follows both. For "zz-data" the changed byte is at + 30 + 7 + extra +
  // 20. The entry's compressed data must be longer than 20 bytes, otherwise the change lands
  // behind it; the 300000-byte content used below is long enough. XOR with a nonzero value is sure
  // to change the byte.
  zip.at(at + 30 + le16(at + 26) + le16(at + 28) + 20) ^= 0x55;
  return zip;
}

// An engine or module whose unpacking fails half way is not installed: the
// entries written before the failure (here the client itself) would
// otherwise make it count as installed for good. Nothing is left under the
// final name or in the staging place, and the next attempt installs the
// whole tree, replacing a partial one an older attempt left.
TEST(EngineSafety, AFailedUnpackInstallsNothing) {
  EngineFixture f;
  EngineServer es(f);
  // Kept because es.zip is overwritten next, and the engine handler serves whatever es.zip holds
  // at the time of the request.
  const std::string good = es.zip;
  const std::string big(300000, 'x');
  es.zip = zipWithBrokenLastEntry(f, {{"Zendro.Client.dll", "dll"}, {"zz-data", big}});
  // With an empty hash no comparison takes place, so the damaged archive reaches the unpacking
  // step instead of being stopped as a mismatch.
  es.publish("2.0", "", "sig");
  const auto engines = f.svc->enginesDir;
  auto err = ensureEngineAndModules(f.svc->engineSite(), buildWithEngine("2.0"), f.addVersion({}));
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(std::filesystem::exists(engines / "2.0"));
  EXPECT_FALSE(std::filesystem::exists(engines / ".unpacking-2.0"));
  EXPECT_FALSE(isEngineInstalled(f.svc->enginesDir, "2.0"));
  // What was unpacked went to the trash, which deletes it.
  f.svc->trash().drain();
  for (const auto& own : std::filesystem::directory_iterator(f.svc->baseDir / "trash")) {
    EXPECT_TRUE(std::filesystem::is_empty(own.path())) << own.path();
  }

  // A directory holding only this file has nothing launchable and does not count as installed, so
  // the install runs. "stale" must be gone afterwards, which shows that the tree is replaced and
  // not merged.
  writeFile(engines / "2.0" / "stale", "from an older attempt");
  es.zip = good;
  err = ensureEngineAndModules(f.svc->engineSite(), buildWithEngine("2.0"), f.addVersion({}));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(isEngineInstalled(f.svc->enginesDir, "2.0"));
  EXPECT_EQ(readFile(engines / "2.0" / "engine.sig"), "sig");
  // README is only in the good archive, so finding it shows that the second attempt did not unpack
  // the damaged zip again.
  EXPECT_EQ(readFile(engines / "2.0" / "README"), "engine");
  EXPECT_FALSE(std::filesystem::exists(engines / "2.0" / "stale"));

  std::string moduleZip = zipWithBrokenLastEntry(f, {{"Bad.dll", "dll"}, {"zz-data", big}});
  // Captured by reference, so assigning a new archive to moduleZip further down changes what this
  // URL serves.
  es.srv.on("GET", "/m-bad.zip", [&moduleZip](const auto& req) { return test::serveBytes(req, moduleZip); });
  es.modules["Bad"]["versions"]["1.0"]["platforms"]["osx-arm64"] = {{"url", es.srv.url("/m-bad.zip")},
                                                                    {"sha256", ""}};
  const auto id = f.addVersion({{"Zendro", "2.0"}, {"Bad", "1.0"}});
  err = ensureEngineAndModules(f.svc->engineSite(), buildWithEngine("2.0"), id);
  EXPECT_FALSE(err.ok());
  // The module's own directory may remain, but without a version in it. is_empty throws when the
  // path is missing, so this line also requires the directory to exist.
  EXPECT_TRUE(std::filesystem::is_empty(f.svc->modulesDir / "Bad"));
  EXPECT_FALSE(std::filesystem::exists(f.svc->modulesDir / ".unpacking-Bad-1.0"));
  EXPECT_FALSE(areModulesInstalled(f.svc->db(), f.svc->modulesDir, id));

  // Only the served archive changes; the dependency rows and the manifest stay, so the same id now
  // has to succeed.
  moduleZip = makeZip(f.dir / "module-src", f.dir / "module.zip", {{"Bad.dll", "fixed"}});
  err = ensureEngineAndModules(f.svc->engineSite(), buildWithEngine("2.0"), id);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(readFile(f.svc->modulesDir / "Bad" / "1.0" / "Bad.dll"), "fixed");
}

}  // namespace
}  // namespace orvod
