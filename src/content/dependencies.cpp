/*
 * Turns a stored manifest.yml into a list of module names, and writes a version's engine and
 * module rows. Reading goes through three gates: the query withholds a document that is too long,
 * an event walk counts nodes, aliases and depth, and only then is the YAML tree built. The two
 * halves share no state; the caller passes the names from one to the other. Both borrow a database
 * connection through the slot for the length of the call.
 */
#include "content/dependencies.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <sstream>

#include "content/content_db.h"
#include "sql/db.h"
#include "sql/db_pool.h"
#include "sql/db_slot.h"

namespace orvod {
namespace {

// OR REPLACE lets a row that clashes with a unique key take the old one's place instead of failing
// the insert.
constexpr std::string_view kInsertDependency =
    "INSERT OR REPLACE INTO ContentEngineDependency (VersionId, ModuleName, ModuleVersion) "
    "VALUES (?, ?, ?)";

// ?2 is the longest document read; the length of a longer one is enough.
constexpr std::string_view kManifestYmlSql =
    "SELECT CASE WHEN length(Content.Data) <= ?2 THEN Content.Data END, length(Content.Data)\n"
    "     FROM ContentManifest\n"
    "     JOIN Content ON Content.Id = ContentManifest.ContentId\n"
    "     WHERE ContentManifest.VersionId = ?1 AND ContentManifest.Path = 'manifest.yml'";

// Counts what the parser reports and stops it at the first limit passed.
// Nothing is built: the walk costs a few kilobytes whatever the document.
class LimitCounter final : public YAML::EventHandler {
 public:
  // Not derived from YAML::Exception, so that the handler for malformed input in
  // checkManifestYmlLimits() cannot swallow a passed limit.
  struct Exceeded {
    std::string what;
  };

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { node(); }
  // An alias counts against both limits: it is a node like any other, and has its own lower bound.
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {
    node();
    if (++aliases_ > kManifestYmlLimits.maxAliases) {
      throw Exceeded{fmt::format("more than {} aliases", kManifestYmlLimits.maxAliases)};
    }
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {
    node();
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    open();
  }
  // Depth falls again when a list or map ends, while the node count only rises: siblings add nodes
  // but not depth.
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    open();
  }
  void OnMapEnd() override { --depth_; }

 private:
  void node() {
    // The count is raised before the test, so the limit itself is allowed: node 100,000 passes and
    // node 100,001 throws.
    if (++nodes_ > kManifestYmlLimits.maxNodes) {
      throw Exceeded{fmt::format("more than {} nodes", kManifestYmlLimits.maxNodes)};
    }
  }
  void open() {
    node();
    // The 64th open level passes and the 65th throws, which ends the parser's walk there.
    if (++depth_ > kManifestYmlLimits.maxDepth) {
      throw Exceeded{fmt::format("nested deeper than {} levels", kManifestYmlLimits.maxDepth)};
    }
  }

  std::size_t nodes_ = 0;
  std::size_t aliases_ = 0;
  int depth_ = 0;
};

}  // namespace

Error manifestYmlTooLong(std::uint64_t size) {
  return Error(ErrorKind::Limit,
               fmt::format("manifest.yml: document of {} bytes exceeds the limit of {} bytes", size,
                           kManifestYmlLimits.maxBytes));
}

Error checkManifestYmlLimits(std::string_view yaml) {
  // Tested before the text is copied into the stream; a document of exactly 1,048,576 bytes still
  // passes.
  if (yaml.size() > kManifestYmlLimits.maxBytes) return manifestYmlTooLong(yaml.size());
  std::istringstream in{std::string(yaml)};
  LimitCounter counter;
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(counter);  // the loader reads the first document only
  } catch (const LimitCounter::Exceeded& e) {
    return Error(ErrorKind::Limit, "manifest.yml: " + e.what);
  } catch (const YAML::Exception&) {
    // Malformed: the parse proper reports it.
  }
  return {};
}

Result<std::vector<std::string>> parseManifestModules(std::string_view yaml) {
  // The loader builds a node of some 500 bytes per scalar; aliases share
  // their node, and only the top-level list is walked below.
  if (Error err = checkManifestYmlLimits(yaml); !err.ok()) return err;
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    std::vector<std::string> modules;
    // An empty document loads as null and means no modules, not an error.
    if (root.IsNull()) return modules;
    if (!root.IsMap()) return Error(ErrorKind::Parse, "manifest.yml: not a mapping");
    const YAML::Node list = root["modules"];
    // Two cases end here: a missing key gives an undefined node, and "modules:" with nothing after
    // it gives a null one.
    if (!list || list.IsNull()) return modules;
    if (!list.IsSequence()) return Error(ErrorKind::Parse, "manifest.yml: modules is not a list");
    for (const auto& item : list) {
      // A number is a scalar too, so an item 42 becomes the name "42"; an empty item is null and
      // fails the whole list. Order and duplicates are kept.
      if (!item.IsScalar()) return Error(ErrorKind::Parse, "manifest.yml: module is not a string");
      modules.push_back(item.as<std::string>());
    }
    return modules;
  } catch (const YAML::Exception& e) {
    return Error(ErrorKind::Parse, std::string("manifest.yml: ") + e.what());
  }
}

Result<std::vector<std::string>> getManifestModulesFromDb(const DbSlot& slot,
                                                          std::int64_t versionId) {
  auto db = requireDb(slot);
  if (!db.ok()) return db.error();
  // Declared after the database and before the statement, so that destruction runs in reverse:
  // statement, lease, then the shared handle.
  auto lease = (*db)->acquire();
  if (!lease.ok()) return lease.error();
  auto stmt = (*lease)->prepare(kManifestYmlSql);
  if (!stmt.ok()) return stmt.error();
  stmt->bindInt(1, versionId).bindInt(2, static_cast<std::int64_t>(kManifestYmlLimits.maxBytes));
  auto row = stmt->step();
  if (!row.ok()) return row.error();
  if (!*row) return Error(ErrorKind::NotFound, "sql: no rows in result set");
  // The CASE has no ELSE, so a document of 2,000,000 bytes comes back as null beside its length
  // 2000000. Null in both columns means the stored data itself is NULL, which is not a matter of
  // size.
  if (stmt->isNull(0) && !stmt->isNull(1)) {
    return manifestYmlTooLong(static_cast<std::uint64_t>(stmt->columnInt64(1)));
  }
  const auto data = stmt->columnBlobView(0);
  return parseManifestModules(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Error insertDependencies(const DbSlot& slot, std::int64_t versionId,
                         const std::string& engineVersion, const std::vector<std::string>& modules,
                         const std::function<Result<ModuleResolver>()>& loadModules) {
  auto db = requireDb(slot);
  if (!db.ok()) return db.error();
  auto lease = (*db)->acquire();
  if (!lease.ok()) return lease.error();
  // The engine row goes in before the modules are looked at, so it has already been executed when
  // loading the resolver fails.
  if (auto err = (*lease)->execute(kInsertDependency, versionId, std::string_view("Zendro"),
                                   engineVersion);
      !err.ok()) {
    return err;
  }
  if (modules.empty()) return {};
  // Reached only with modules to resolve, so a caller with an empty list may pass no loader;
  // calling an empty std::function would throw.
  if (!loadModules) return Error::make("modules manifest is not available");
  auto resolve = loadModules();
  if (!resolve.ok()) return resolve.error();
  for (const auto& module : modules) {
    const std::string version = (*resolve)(module, engineVersion);
    if (version.empty()) continue;
    // The first failed insert ends the loop, and the modules after it are not tried.
    if (auto err = (*lease)->execute(kInsertDependency, versionId, module, version); !err.ok())
      return err;
  }
  return {};
}

}  // namespace orvod
