// The response side of the front-end route: the body file the front end
// wrote, served as an ordinary response and deleted when its body is closed.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "net/electron_http.h"

namespace orvod::net {
namespace {

Error ioError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(ErrorKind::Io, fmt::format("{} {}: {}", op, path.string(), std::strerror(err)));
}

// Setting bit 0x20 folds letters to lower case, so one range covers both: 'A' (0x41) becomes 'a'
// (0x61). strchr also finds the terminating NUL, hence the separate test for 0.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// An open file and its path: closing closes the file, then deletes the path.
// Reads pass through to the file.
class RemoveOnCloseBody final : public Body {
 public:
  // Takes ownership of `fd` and of the file at `path`; both are gone once the body is closed or
  // destroyed.
  RemoveOnCloseBody(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~RemoveOnCloseBody() override { close(); }

  // Returns 0 at the end of the file. A read interrupted by a signal is repeated instead of being
  // reported as an error.
  Result<std::size_t> read(char* dst, std::size_t n) override {
    if (fd_ < 0) return Error(ErrorKind::Io, "read " + path_.string() + ": file already closed");
    for (;;) {
      ssize_t got = ::read(fd_, dst, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return ioError("read", path_, errno);
    }
  }

  void close() override {
    // A negative descriptor marks the body as closed, so the destructor may follow an explicit
    // close. Closing twice could otherwise hit a descriptor number that has since been reused.
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

}  // namespace

// A letter is raised at the start and after each "-", and lowered elsewhere: "x-API-key" becomes
// "X-Api-Key". One character outside the token set, such as a space, leaves the whole name as
// given.
std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Result<Response> openElectronResponse(const Request& /*req*/, int status,
                                      const std::map<std::string, std::string>& headers,
                                      const std::filesystem::path& destPath) {
  int fd = ::open(destPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ioError("open", destPath, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close and remove may change errno before the message is built.
    int err = errno;
    ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(destPath, ignored);
    return ioError("stat", destPath, err);
  }

  Response resp;
  // Names are brought to canonical form first, so a "content-length" from the front end is stored
  // under the name looked up just below.
  for (const auto& [name, value] : headers) resp.headers.set(canonicalHeaderKey(name), value);
  if (!resp.headers.has("Content-Length")) {
    resp.headers.set("Content-Length", std::to_string(st.st_size));
  }
  resp.statusCode = status <= 0 ? 200 : status;
  resp.status = fmt::format("{} {}", resp.statusCode, statusText(resp.statusCode));
  resp.proto = "HTTP/1.1";
  resp.contentLength = st.st_size;
  resp.uncompressed = true;
  // The body owns the descriptor from here on; until then no object closes it, which is why the
  // fstat branch does so by hand.
  resp.body = std::make_unique<RemoveOnCloseBody>(fd, destPath);
  return resp;
}

}  // namespace orvod::net
