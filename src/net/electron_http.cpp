/*
 * Sends a request through the front end and waits for its outcome. ElectronRoute::send fixes the
 * time limit, stores the request body in a file, registers a pending fetch, emits the line that
 * starts it and blocks on the fetch's queue. Scope guards delete the body file and unregister the
 * fetch on each way out, while the destination file is either handed to the response or removed by
 * the branch that fails.
 */
#include "net/electron_http.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/operation.h"
#include "net/fetch_results.h"
#include "net/url.h"
#include "sys/own_files.h"

namespace orvod::net {
namespace {

using Clock = Context::Clock;

Error ioError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(ErrorKind::Io, fmt::format("{} {}: {}", op, path.string(), std::strerror(err)));
}

// The error_code overload does not throw when removal fails, which the destructor of FileRemover
// relies on; a file that was never created is no problem either.
void removeQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Deletes a file when the scope ends, however it ends.
class FileRemover {
 public:
  FileRemover() = default;
  ~FileRemover() {
    // An empty path means arm was never called, as for a request without a body.
    if (!path_.empty()) removeQuietly(path_);
  }
  FileRemover(const FileRemover&) = delete;
  FileRemover& operator=(const FileRemover&) = delete;
  void arm(std::filesystem::path path) { path_ = std::move(path); }

 private:
  std::filesystem::path path_;
};

// One write may take fewer bytes than asked, so the loop goes on from `done`: if 4 of 10 bytes are
// taken, the next call starts at offset 4 with 6 left. Empty input writes nothing and succeeds.
Error writeAll(int fd, const std::string& bytes, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ioError("write", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A new file "chromium-body-<random>.bin" readable by its owner only,
// holding `bytes`. mkostemps picks the random part and creates the file
// exclusively, so the name is unique in the directory.
Result<std::filesystem::path> writeBodyFile(const std::filesystem::path& dir,
                                            const std::string& bytes) {
  std::string name = (dir / "chromium-body-XXXXXX.bin").string();
  // The 4 is the length of the ".bin" suffix after the X's. The call rewrites `name` in place, so
  // the path is built from it only afterwards.
  int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return ioError("open", dir / "chromium-body-*.bin", errno);
  std::filesystem::path path(name);
  Error err = writeAll(fd, bytes, path);
  // close can report a failed write, so its result counts, but an earlier write error is kept
  // because it came first.
  if (::close(fd) != 0 && err.ok()) err = ioError("close", path, errno);
  if (!err.ok()) {
    removeQuietly(path);
    return err;
  }
  return path;
}

// Only composes a name from the clock and the process id; the file itself is not created here.
std::filesystem::path destinationPath(const std::filesystem::path& dir) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return dir / fmt::format("chromium-{}-{}.bin", ns, static_cast<long>(::getpid()));
}

std::string hostPortOf(const std::string& url) {
  auto parsed = parseUrl(url);
  return parsed.ok() ? parsed->hostPort() : url;
}

}  // namespace

bool electronHTTPEnabled() {
  const char* v = std::getenv("ORVO_HTTP_VIA_ELECTRON");
  return v != nullptr && std::string_view(v) == "1";
}

ElectronRoute::ElectronRoute(OperationControl& ops, std::filesystem::path downloadsDir,
                             ElectronFetchLimits limits)
    : ops_(ops), downloadsDir_(std::move(downloadsDir)), limits_(limits) {}

Result<Response> ElectronRoute::send(Request& req) {
  ElectronFetchState& state = electronFetchState();
  // A copy, so the fetch line and a later abort go through the same emitter even if another is set
  // meanwhile.
  FetchEmitter emit = state.emitter();
  if (!emit) return Error::make("electron HTTP bridge is not ready");

  // The time allowed.
  const auto now = Clock::now();
  std::chrono::milliseconds allowed = ops_.slot().client ? limits_.operation : limits_.idle;
  // The sooner limit wins: with 1200 s allowed and a context deadline 90 s away, 90 s remain. A
  // deadline already past leaves `allowed` alone, but the wait below still stops at it.
  if (req.ctx && req.ctx->deadline() && *req.ctx->deadline() > now) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*req.ctx->deadline() - now);
    if (left < allowed) allowed = left;
  }

  if (Error e = makeOwnDirs(downloadsDir_, {}, 0755); !e.ok()) return e;
  const std::filesystem::path dest = destinationPath(downloadsDir_);

  // The body stays in memory (shared by the request), so a direct repeat
  // sends it again in full; the front end reads it from a file.
  FileRemover bodyRemover;
  std::filesystem::path bodyPath;
  if (req.body && !req.body->empty()) {
    auto written = writeBodyFile(downloadsDir_, *req.body);
    if (!written.ok()) return written.error();
    bodyPath = std::move(*written);
    // Armed only once the file is complete, since writeBodyFile removes its own file when it
    // fails.
    bodyRemover.arm(bodyPath);
  }

  std::map<std::string, std::string> headers;  // sorted, as the line lists them
  for (const auto& [name, value] : req.headers.fields()) {
    headers.emplace(canonicalHeaderKey(name), value);  // the first value wins
  }

  // Must come before the line is emitted: a result whose id is not in the table is dropped, and
  // the answer could arrive at once.
  ElectronFetchState::Pending pending = state.beginFetch();
  struct Unregister {
    ElectronFetchState& state;
    std::int64_t id;
    ~Unregister() { state.endFetch(id); }
  } unregister{state, pending.id};

  nlohmann::ordered_json line;
  line["type"] = "net-fetch";
  line["id"] = pending.id;
  line["method"] = req.method;
  line["url"] = req.url;
  line["headers"] = nlohmann::ordered_json::object();
  for (const auto& [name, value] : headers) line["headers"][name] = value;
  line["destPath"] = dest.string();
  if (!bodyPath.empty()) line["bodyPath"] = bodyPath.string();
  // A context deadline less than a millisecond away is truncated to 0, and the line then carries
  // no timeoutMs.
  if (allowed.count() > 0) line["timeoutMs"] = allowed.count();
  if (allowed >= std::chrono::seconds(30)) line["reportProgress"] = true;
  if (Error err = emit(line); !err.ok()) return err;

  // With 8 s allowed and 5 s of grace the wait lasts up to 13 s, giving the front end time to
  // report its own timeout. The wait still ends at the context's deadline if that is sooner.
  const auto giveUpAt = Clock::now() + allowed + limits_.grace;
  auto abortFetch = [&] {
    nlohmann::ordered_json abort;
    abort["type"] = "net-fetch-abort";
    abort["id"] = pending.id;
    (void)emit(abort);
    // The front end may already have written part of the destination file, and no response will
    // take charge of it.
    removeQuietly(dest);
  };

  std::optional<NetFetchResultArgs> result = pending.queue->wait(req.ctx, giveUpAt);
  if (result) {
    // From here the response side looks after the destination file, so this path does not remove
    // it.
    if (result->ok) return openElectronResponse(req, result->status, result->headers, dest);
    removeQuietly(dest);
    std::string message = result->error.empty() ? "electron HTTP failed" : result->error;
    // Kept apart from network errors because the caller repeats a request directly after other
    // failures, which an aborted operation must not do.
    if (message == "aborted" || ops_.isAborted()) return errAborted();
    return Error(ErrorKind::Network, message);
  }
  // No result came, so either the context ended or the time ran out. Cancellation becomes
  // errAborted; another context error is passed on as it is.
  if (req.ctx && req.ctx->done()) {
    abortFetch();
    Error why = req.ctx->err();
    if (why.is(ErrorKind::Canceled) || ops_.isAborted()) return errAborted();
    return why;
  }
  abortFetch();
  return Error(ErrorKind::Timeout, "electron HTTP timeout for " + hostPortOf(req.url));
}

}  // namespace orvod::net
