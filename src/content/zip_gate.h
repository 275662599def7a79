// Lets one content zip at a time through the downloads directory: installs
// that overlap (two requests or two servers in one process, or two daemons
// on one base directory) share "client.zip.part" and "client.zip", and each
// would otherwise write, rename and read the other's file.
//
// Between processes the gate is a lock on the downloads directory itself,
// held from before the download until the zip has been read. A lock on the
// part file would not do: the file is renamed to "client.zip" half-way, the
// lock goes with it, and a newcomer would start a fresh part file and rename
// it over the zip still being read. Waiting (with pause and cancel) rather
// than failing lets both installs end as if they had run one after the
// other.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "core/error.h"
#include "sys/posix_file.h"

namespace orvod {

class OperationControl;

class ZipGate {
 public:
  // Holds the gate from a successful enter() until destroyed.
  class Pass {
   public:
    explicit Pass(ZipGate& gate) : gate_(gate) {}
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    // Waits for the gate, honouring pause and cancel while another install
    // holds it, then (when `downloadsDir` is given) for the lock on that
    // directory, which other daemons may hold.
    Error enter(OperationControl& ops, const std::filesystem::path& downloadsDir = {});

   private:
    Error enterProcess(OperationControl& ops);

    ZipGate& gate_;
    bool held_ = false;
    UniqueFd dirLock_;
  };

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  bool busy_ = false;
};

}  // namespace orvod
