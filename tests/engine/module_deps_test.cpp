/*
 * Checks how the modules listed for a stored version become files on disk and then environment
 * variables. The tests fill an EngineFixture with version rows and content files, then run the
 * engine functions on its database and modules directory. materializeModules copies files out of
 * the content into name/version directories, and getModuleEnv looks in those directories for a
 * path per module, so a check of copied modules needs the copy first. Versions added within one
 * test share the database and the modules directory, and only the id keeps them apart.
 */
#include "engine/module_deps.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/module_install.h"
#include "engine_fixture.h"

namespace orvod {
namespace {

using test::EngineFixture;
using test::readFile;
using test::writeFile;

TEST(ModuleDependencies, RowsAndEngineVersion) {
  EngineFixture f;
  const auto id = f.addVersion({{"Zendro", "1.2"}, {"Robust", "0.9"}});
  const auto none = f.addVersion({{"zendro", "1.2"}});  // names are case-sensitive
  auto deps = getModuleDependencies(f.svc->db(), id);
  ASSERT_TRUE(deps.ok()) << deps.error().message();
  auto byName = [](const auto& a, const auto& b) { return a.name < b.name; };
  std::sort(deps->begin(), deps->end(), byName);  // the query's own order is not fixed
  EXPECT_EQ(*deps, (std::vector<ModuleDependency>{{"Robust", "0.9"}, {"Zendro", "1.2"}}));
  EXPECT_EQ(getEngineDependency(f.svc->db(), id), "1.2");
  EXPECT_EQ(getEngineDependency(f.svc->db(), none), "");
  // Id 999 was not added. An unknown version and one without a "Zendro" row both give the empty
  // string, so a caller cannot tell them apart.
  EXPECT_EQ(getEngineDependency(f.svc->db(), 999), "");

  // A slot with no database must give an error, not an empty list that would read as "no
  // dependencies".
  DbSlot closed;
  EXPECT_EQ(getModuleDependencies(closed, id).error().message(), "Database not initialized");
  EXPECT_EQ(findContentModules(closed, id).error().message(), "Database not initialized");
}

TEST(MaterializeModules, CopiesModuleFilesFromContentOnlyWhenMissing) {
  EngineFixture f;
  const auto id = f.addVersion({{"Zendro", "1"}, {"M", "1.0"}, {"Present", "2.0"}});
  f.addFile(id, "bin/M.dll", "m-dll");
  f.addFile(id, "bin/M.pdb", "m-pdb");
  // Matching goes by file name at any depth, and the copy is flat: this one lands directly in
  // M/1.0.
  f.addFile(id, "other/sub/M.deps.json", "{}");
  // Contains "M." but does not begin with it, so a match that ignored the start of the file name
  // would copy it.
  f.addFile(id, "bin/NotM.txt", "x");
  f.addFile(id, "bin/Present.dll", "from-content");
  // The bytes differ from the content's copy, so the last check can tell that the installed file
  // was not overwritten.
  writeFile(f.svc->modulesDir / "Present" / "2.0" / "Present.dll", "installed");

  ASSERT_TRUE(materializeModules(f.svc->db(), f.svc->modulesDir, id).ok());
  const auto dir = f.svc->modulesDir / "M" / "1.0";
  EXPECT_EQ(readFile(dir / "M.dll"), "m-dll");
  EXPECT_EQ(readFile(dir / "M.pdb"), "m-pdb");
  EXPECT_EQ(readFile(dir / "M.deps.json"), "{}");
  EXPECT_FALSE(std::filesystem::exists(dir / "NotM.txt"));
  EXPECT_EQ(readFile(f.svc->modulesDir / "Present" / "2.0" / "Present.dll"), "installed");

  // A module the content lacks is only logged, and leaves no empty directory
  // behind: that would count as the installed module and keep every later
  // install from downloading it.
  const auto lacking = f.addVersion({{"Ghost", "1"}});
  EXPECT_TRUE(materializeModules(f.svc->db(), f.svc->modulesDir, lacking).ok());
  EXPECT_FALSE(std::filesystem::exists(f.svc->modulesDir / "Ghost" / "1"));
  EXPECT_FALSE(isModuleInstalled(f.svc->modulesDir, "Ghost", "1"));
}

TEST(MaterializeModules, ContentAssembliesWhenNoModuleIsListed) {
  EngineFixture f;
  const auto id = f.addVersion({{"Zendro", "1"}});
  f.addFile(id, "bin/Content.Client.dll", "client");
  f.addFile(id, "bin/Content.Shared.dll", "shared");
  // The same assembly name in a second directory must still give one entry in the list of names.
  f.addFile(id, "other/Content.Client.dll", "client2");
  f.addFile(id, "bin/Content.Upper.DLL", "upper");  // matched by LIKE, dropped by the ending test
  f.addFile(id, "bin/Content.Client.pdb", "pdb");

  auto names = findContentModules(f.svc->db(), id);
  ASSERT_TRUE(names.ok());
  // Compared without sorting: the result has no duplicates and comes in name order.
  EXPECT_EQ(*names, (std::vector<std::string>{"Content.Client", "Content.Shared"}));
  ASSERT_TRUE(materializeModules(f.svc->db(), f.svc->modulesDir, id).ok());
  const auto client = f.svc->modulesDir / "Content.Client" / "content";
  // Two content files compete for this path, "client" and "client2", so the test checks existence
  // and leaves open which one is kept.
  EXPECT_TRUE(std::filesystem::exists(client / "Content.Client.dll"));
  EXPECT_EQ(readFile(client / "Content.Client.pdb"), "pdb");
  EXPECT_EQ(readFile(f.svc->modulesDir / "Content.Shared" / "content" / "Content.Shared.dll"),
            "shared");
  EXPECT_FALSE(std::filesystem::exists(f.svc->modulesDir / "Content.Upper"));

  const auto env = getModuleEnv(f.svc->db(), f.svc->modulesDir, id);
  EXPECT_EQ(env, (std::map<std::string, std::string>{
                     {"ZENDRO_MODULE_CONTENT_CLIENT", (client / "Content.Client.dll").string()},
                     {"ZENDRO_MODULE_CONTENT_SHARED",
                      (f.svc->modulesDir / "Content.Shared" / "content" / "Content.Shared.dll")
                          .string()}}));

  // This version has no content files. The directories copied for the version before are still on
  // disk, yet they add nothing, because the names come from the version and not from a scan of the
  // modules directory.
  const auto empty = f.addVersion({{"Zendro", "1"}});
  EXPECT_TRUE(getModuleEnv(f.svc->db(), f.svc->modulesDir, empty).empty());
}

TEST(ModuleEnv, AssemblyThenAnyAssemblyThenDirectory) {
  EngineFixture f;
  const auto mods = f.svc->modulesDir;
  // Sorts before "z" and is also an assembly, so taking the first one found would be wrong: the
  // file named after the module has priority.
  writeFile(mods / "Foo.Bar.Baz" / "1" / "a" / "Other.dll", "");
  writeFile(mods / "Foo.Bar.Baz" / "1" / "z" / "Foo.Bar.Baz.dll", "");
  writeFile(mods / "OnlyOther" / "1" / "Other.dll", "");
  // With no assembly inside, the variable holds the directory itself.
  std::filesystem::create_directories(mods / "Empty" / "1");
  // Neither the engine row nor "../up" gets a variable, and the odd name does not stop the others
  // from getting theirs.
  const auto id = f.addVersion(
      {{"Zendro", "1"}, {"Foo.Bar.Baz", "1"}, {"OnlyOther", "1"}, {"Empty", "1"}, {"../up", "1"}});
  EXPECT_EQ(getModuleEnv(f.svc->db(), f.svc->modulesDir, id),
            (std::map<std::string, std::string>{
                {"ZENDRO_MODULE_FOO_BAR_BAZ",
                 (mods / "Foo.Bar.Baz" / "1" / "z" / "Foo.Bar.Baz.dll").string()},
                {"ZENDRO_MODULE_ONLYOTHER", (mods / "OnlyOther" / "1" / "Other.dll").string()},
                {"ZENDRO_MODULE_EMPTY", (mods / "Empty" / "1").string()}}));
  EXPECT_EQ(moduleEnvName("Content.Client"), "ZENDRO_MODULE_CONTENT_CLIENT");
}

TEST(MaterializeModules, HostileNamesWriteNothing) {
  EngineFixture f;
  // Three ways out of the modules directory: through the name, through the version, and through an
  // absolute name, which replaces the left side when paths are joined with "/".
  for (const auto& [name, version] : std::vector<std::pair<std::string, std::string>>{
           {"..", "x"}, {"M", "../../escape"}, {"/abs", "1"}}) {
    const auto id = f.addVersion({{"Good", "1"}, {name, version}});
    f.addFile(id, "bin/Good.dll", "good");
    f.addFile(id, "bin/M.dll", "m");
    auto err = materializeModules(f.svc->db(), f.svc->modulesDir, id);
    EXPECT_NE(err.message().find("Invalid module"), std::string::npos) << name << " " << version;
  }
  // "Good" is valid and has content to copy, so its absence shows that one bad row stops the whole
  // set before anything is written.
  EXPECT_FALSE(std::filesystem::exists(f.svc->modulesDir / "Good"));
  EXPECT_FALSE(std::filesystem::exists(f.svc->baseDir / "escape"));
  EXPECT_FALSE(std::filesystem::exists(f.svc->baseDir / "x"));

  // The pattern "%/Content.%.dll" also matches a file "...dll" below a
  // directory "Content.x", which would become the module "..".
  const auto id = f.addVersion({});
  // Taking ".dll" off "...dll" leaves "..", and joining that with the version "content" would lead
  // to a directory beside the modules directory, which the last check looks for.
  f.addFile(id, "bin/Content.x/...dll", "x");
  EXPECT_FALSE(materializeModules(f.svc->db(), f.svc->modulesDir, id).ok());
  EXPECT_FALSE(std::filesystem::exists(f.svc->baseDir / "content"));
}

}  // namespace
}  // namespace orvod
