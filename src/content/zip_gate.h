// Lets one content zip at a time through the downloads directory: installs
// that overlap in one process (two requests, or two servers) share
// "client.zip.part" and "client.zip", and each would otherwise write, rename
// and read the other's file.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/error.h"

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
    // holds it.
    Error enter(OperationControl& ops);

   private:
    ZipGate& gate_;
    bool held_ = false;
  };

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  bool busy_ = false;
};

}  // namespace orvod
