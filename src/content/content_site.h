// What the content install flows borrow from the daemon, and nothing more:
// the operation they run in (checkpoints, progress, requests), the database
// slot, the downloads directory, the skip-hash flag, the zip gate, the
// content-cache directory and the trash.
#pragma once

#include <filesystem>

namespace orvod {

class DbSlot;
class EarlyTakesSlot;
class OperationControl;
class Trash;
class ZipGate;

struct ContentSite {
  OperationControl& ops;
  DbSlot& db;
  std::filesystem::path downloadsDir;  // <base>/downloads
  bool skipHash = false;               // ORVO_SKIP_HASH is exactly "1"
  ZipGate& zipGate;                    // one content zip at a time through downloadsDir
  std::filesystem::path contentCacheDir;  // <base>/content-cache, trees of culled versions go
  Trash* trash = nullptr;                 // takes culled trees (content/content_db.h)
  EarlyTakesSlot* early = nullptr;        // an update's early takes, for its write-out
};

}  // namespace orvod
