// Content download stream files (the flags word, then one record per
// requested entry, raw or a Zstandard frame) ingested into a scratch content
// database. The manifest requests four small files; one daemon checks the
// hashes, the other runs with ORVO_SKIP_HASH so any record reaches the store.
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/service.h"
#include "content/content_db.h"
#include "content/content_download.h"
#include "content/manifest_text.h"
#include "scratch.h"
#include "sql/db.h"
#include "sql/db_pool.h"
#include "sql/db_slot.h"

namespace {

namespace fs = std::filesystem;

std::unique_ptr<orvod::Service> openService(const std::string& name, bool skipHash) {
  if (skipHash) {
    ::setenv("ORVO_SKIP_HASH", "1", 1);
  } else {
    ::unsetenv("ORVO_SKIP_HASH");
  }
  auto svc =
      orvod::newService(orvod::fuzz::scratchDir() / name, [](const orvod::ProgressPayload&) {});
  ::unsetenv("ORVO_SKIP_HASH");
  if (!orvod::ensureDb(*svc).ok()) std::abort();
  return svc;
}

// BLAKE2b-256 of "", "a", "hello" and "hello" again (two paths, one digest).
const char kManifest[] =
    "Zendro Content Manifest 1\n"
    "0E5751C026E543B2E8AB2EB06099DAA1D1E5DF47778F7787FAAB45CDF12FE3A8 empty.txt\n"
    "8928AAE63C84D87EA098564D1E03AD813F107ADD474E56AEDD286349C0C03EA4 a.txt\n"
    "324DCF027DD4A30A932C441F365A25E86B173DEFA4B8E58948253471B81B72CF dir/hello.txt\n"
    "324DCF027DD4A30A932C441F365A25E86B173DEFA4B8E58948253471B81B72CF dir/again.txt\n";

struct Fixture {
  std::unique_ptr<orvod::Service> checked = openService("checked", false);
  std::unique_ptr<orvod::Service> unchecked = openService("unchecked", true);
  std::vector<orvod::ManifestEntry> entries = orvod::parseManifestText(kManifest).value();
  std::vector<std::uint32_t> indices = {0, 1, 2, 3};
  fs::path streamFile = orvod::fuzz::scratchDir() / "stream.bin";
  unsigned runs = 0;
};

// Keeps the skip-hash store from growing for the whole run.
void clearContent(orvod::Service& svc) {
  auto db = orvod::requireDb(svc.db());
  if (!db.ok()) std::abort();
  auto lease = (*db)->acquire();
  if (!lease.ok()) std::abort();
  (void)(*lease)->exec("DELETE FROM Content");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* f = new Fixture;
  for (orvod::Service* svc : {f->checked.get(), f->unchecked.get()}) {
    orvod::fuzz::writeFile(f->streamFile, data, size);
    orvod::EntryContentIds ids(f->entries.size());
    (void)orvod::ingestContentStream(svc->contentSite(), f->streamFile, f->entries, f->indices,
                                     ids);
  }
  if (++f->runs % 256 == 0) clearContent(*f->unchecked);
  return 0;
}
