/*
 * Inflates a gzip file through zlib, pulling compressed bytes into a fixed buffer and writing
 * output straight into the caller's. State holds the descriptor, the zlib stream and the end
 * flags; open prepares it, and each read continues where the previous one stopped. The end of
 * input is accepted only right after a complete member, so a cut file gives an error instead of a
 * short result.
 */
#include "download/gzip_reader.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sys/posix_file.h"

namespace orvod {

namespace {
constexpr std::size_t kInputSize = 128 * 1024;
// In zlib, 15 selects the largest window and adding 16 accepts only the gzip wrapper, not a zlib
// one.
constexpr int kGzipOnlyWindowBits = 15 + 16;
}  // namespace

struct GzipReader::State {
  std::string path;
  UniqueFd fd;
  // zlib keeps a pointer back to this struct after inflateInit2, so it must not change address;
  // State therefore lives on the heap and only its unique_ptr moves.
  z_stream strm{};
  // Guards the destructor: inflateEnd runs only if initialisation succeeded, even when open
  // returns early.
  bool inflateReady = false;
  bool inputEof = false;
  bool finished = false;
  std::vector<unsigned char> input = std::vector<unsigned char>(kInputSize);

  ~State() {
    if (inflateReady) inflateEnd(&strm);
  }

  // Refills the input buffer once it is used up; sets inputEof at the end.
  Error fill() {
    // Unconsumed input must not be overwritten, so this does nothing until inflate has used it
    // all.
    if (strm.avail_in > 0 || inputEof) return {};
    for (;;) {
      ssize_t n = ::read(fd.get(), input.data(), input.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoError("read", path, errno);
      }
      if (n == 0) inputEof = true;
      strm.next_in = input.data();
      strm.avail_in = static_cast<uInt>(n);
      return {};
    }
  }

  // Goes by zlib's message text, because checksum and header damage share the return code
  // Z_DATA_ERROR.
  Error zlibError(int rc) const {
    std::string msg = strm.msg != nullptr ? strm.msg : "";
    if (msg == "incorrect data check" || msg == "incorrect length check") {
      return Error(ErrorKind::Parse, "gzip: invalid checksum");
    }
    if (msg == "incorrect header check" || msg == "unknown compression method") {
      return Error(ErrorKind::Parse, "gzip: invalid header");
    }
    if (rc == Z_MEM_ERROR) return Error(ErrorKind::Other, "gzip: out of memory");
    return Error(ErrorKind::Parse, fmt::format("gzip: {}", msg.empty() ? "corrupt input" : msg));
  }
};

GzipReader::GzipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipReader::~GzipReader() = default;

Result<std::unique_ptr<GzipReader>> GzipReader::open(const std::filesystem::path& path) {
  auto state = std::make_unique<State>();
  state->path = path.string();
  int fd = ::open(state->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", state->path, errno);
  state->fd = UniqueFd(fd);
  if (inflateInit2(&state->strm, kGzipOnlyWindowBits) != Z_OK) {
    return Error(ErrorKind::Other, "gzip: cannot initialise the decompressor");
  }
  state->inflateReady = true;

  // Check the magic bytes up front so a non-gzip file fails at once.
  if (Error err = state->fill(); !err.ok()) return err;
  if (state->strm.avail_in == 0) return errUnexpectedEof();
  if (state->strm.avail_in >= 1 && state->input[0] != 0x1f) {
    return Error(ErrorKind::Parse, "gzip: invalid header");
  }
  // A first read may deliver a single byte; the second magic byte is then left for inflate to
  // check.
  if (state->strm.avail_in >= 2 && state->input[1] != 0x8b) {
    return Error(ErrorKind::Parse, "gzip: invalid header");
  }
  return std::unique_ptr<GzipReader>(new GzipReader(std::move(state)));
}

Result<std::size_t> GzipReader::read(void* buffer, std::size_t size) {
  State& s = *state_;
  if (size == 0) return std::size_t{0};
  while (!s.finished) {
    if (Error err = s.fill(); !err.ok()) return err;
    // A member's trailer follows its data, so an intact file still has input here while output is
    // pending. Running dry means the stream was cut.
    if (s.strm.avail_in == 0 && s.inputEof) return errUnexpectedEof();

    s.strm.next_out = static_cast<Bytef*>(buffer);
    s.strm.avail_out = static_cast<uInt>(size);
    int rc = inflate(&s.strm, Z_NO_FLUSH);
    std::size_t produced = size - s.strm.avail_out;

    if (rc == Z_STREAM_END) {
      // The member's trailer checked out; another member may follow.
      if (Error err = s.fill(); !err.ok()) return err;
      // Only a further fill can tell the end of the file from another member. inflateReset keeps
      // the remaining input, so the next member starts at the right byte.
      if (s.strm.avail_in == 0 && s.inputEof) {
        s.finished = true;
      } else if (inflateReset(&s.strm) != Z_OK) {
        return s.zlibError(Z_STREAM_ERROR);
      }
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return s.zlibError(rc);
    }
    // Loops on when nothing came out, for instance after an empty member, because returning 0
    // would signal the end.
    if (produced > 0) return produced;
  }
  return std::size_t{0};
}

Error GzipReader::drain() {
  std::vector<char> sink(64 * 1024);
  for (;;) {
    Result<std::size_t> n = read(sink.data(), sink.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
  }
}

}  // namespace orvod
