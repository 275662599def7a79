// Follow-up steps after a bottle extraction. Bottles ship the unversioned
// library names as symbolic links, which the flattened extraction writes as
// empty files; these steps give the engine the names it loads.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace orvod::platform {

// Makes "libopenal.1.dylib" present in `extraDir` by copying the first
// non-empty "libopenal*.dylib" (a "libopenal.1.*" one preferred). Fails with
// "libopenal dylib not found after extract" when there is none.
Error ensureOpenALLibrary(const std::filesystem::path& extraDir);

// Makes "libsodium.dylib" in `dir` a relative link to the first versioned
// "libsodium.*.dylib". Never fails; a failure is only logged.
void ensureLibsodiumSymlink(const std::filesystem::path& dir);

// Makes "zstd.dylib" in `dir` a relative link to (or, when linking fails, a
// copy of) the first present of "libzstd.dylib", "libzstd.1.dylib" and the
// "libzstd.*.dylib" files. Never fails; a failure is only logged.
void ensureZstdSymlink(const std::filesystem::path& dir);

}  // namespace orvod::platform
