// A read-only libzip source over an open file that reads through a buffer of
// its own with pread. libzip's own file source asks the kernel for every
// few kilobytes it inflates, each with a seek before it: two system calls
// per 4 KiB. This one serves those small reads from the buffer and reads
// anything larger than the buffer straight into the caller's memory.
#pragma once

#include <zip.h>

namespace orvod {

// Takes `fd` (closed when the source is freed, also on failure). Gives a
// source for zip_open_from_source, or nullptr with `error` set.
zip_source_t* bufferedFileSource(int fd, zip_error_t* error);

}  // namespace orvod
