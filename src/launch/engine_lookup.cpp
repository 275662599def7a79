/*
 * Readies the program that starts the engine. An existing executable wins and is made runnable;
 * otherwise the client DLL's path is returned as it is, and with neither the caller gets a
 * NotFound error.
 */
#include "launch/engine_lookup.h"

#include <sys/stat.h>

#include <filesystem>

#include "core/log.h"
#include "sys/env_list.h"
#include "sys/process.h"

namespace orvod::launch {

void clearQuarantine(const std::string& path) {
  SpawnSpec spec;
  spec.path = "xattr";
  spec.args = {"-dr", "com.apple.quarantine", path};
  spec.env = currentEnviron();
  auto started = Process::start(spec);
  if (started.ok()) (void)(*started)->wait();
}

Result<std::string> prepareEngineExecutable(const std::string& engineDir,
                                            const std::string& executable) {
  struct stat st;
  if (!executable.empty() && ::stat(executable.c_str(), &st) == 0) {
    clearQuarantine(engineDir);
    // Mode 0644 has no bit of 0111 and becomes 0755; 0744 already has one and is left alone. A
    // failed chmod is ignored here.
    if ((st.st_mode & 0111) == 0) (void)::chmod(executable.c_str(), 0755);
    return executable;
  }
  const std::string dll = (std::filesystem::path(engineDir) / "Zendro.Client.dll").string();
  std::error_code ec;
  if (std::filesystem::exists(dll, ec)) return dll;
  logf("engine dir: {} (no .exe and no Zendro.Client.dll)", engineDir);
  return Error(ErrorKind::NotFound, "Engine executable not found: " + executable);
}

}  // namespace orvod::launch
