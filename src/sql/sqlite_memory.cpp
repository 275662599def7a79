#include "sql/sqlite_memory.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <cstddef>
#include <mutex>

namespace orvod::sql {
namespace {

// The page size this program creates databases with; pages of a database
// made elsewhere with another size fit too (larger ones come from the heap).
constexpr std::size_t kPageBytes = 16384;
// One connection's whole cache (64 MiB of 16 KiB pages): the memory the
// fast settings allow one connection. Caches of connections working at the
// same time share it; pages beyond come from the heap as before.
constexpr int kSlots = 4096;

}  // namespace

void setUpSqliteMemory() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    int header = 0;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK || header < 0) return;
    const std::size_t slot = (kPageBytes + static_cast<std::size_t>(header) + 7) & ~std::size_t{7};
    const std::size_t bytes = slot * kSlots;
    void* region =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return;
    // Small pages: SQLite writes into every slot as it sets the region up,
    // and on huge pages those first faults may have to compact memory full
    // of file pages first (up to 0.14 s on the first opening, measured).
    // The region stays for the life of the process, as SQLite requires.
    if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, region, static_cast<int>(slot), kSlots) !=
        SQLITE_OK) {
      ::munmap(region, bytes);
    }
  });
}

}  // namespace orvod::sql
