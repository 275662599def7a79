/*
 * Wraps libzip behind ZipReader, turning its error codes into Error values and its attribute
 * records into ZipEntryInfo. open() builds the chain from descriptor to source to archive, and
 * State then owns that chain. openEntry() gives a stream that reads through the same archive
 * handle, so the reader has to stay alive while the stream is in use. Errors met while reading an
 * entry's data come from the stream's read().
 */
#include "download/zip_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "download/zip_file_source.h"

namespace orvod {
namespace {

constexpr unsigned kMsdosReadOnly = 0x01;
constexpr unsigned kMsdosDirectory = 0x10;

// Owns the libzip file handle and closes it on destruction. The name is kept just for error
// messages.
class LibzipEntryStream final : public ZipEntryStream {
 public:
  LibzipEntryStream(zip_file_t* file, std::string name) : file_(file), name_(std::move(name)) {}
  ~LibzipEntryStream() override { zip_fclose(file_); }
  LibzipEntryStream(const LibzipEntryStream&) = delete;
  LibzipEntryStream& operator=(const LibzipEntryStream&) = delete;

  Result<std::size_t> read(void* buffer, std::size_t size) override {
    zip_int64_t n = zip_fread(file_, buffer, size);
    if (n < 0) {
      return Error(ErrorKind::Parse,
                   fmt::format("read zip entry {}: {}", name_, zip_file_strerror(file_)));
    }
    return static_cast<std::size_t>(n);
  }

 private:
  zip_file_t* file_;
  std::string name_;
};

}  // namespace

struct ZipReader::State {
  zip_t* zip = nullptr;
  std::string path;
  ~State() {
    // Discarding the archive also frees its source, which in turn closes the file descriptor.
    if (zip != nullptr) zip_discard(zip);  // opened read-only: nothing to write back
  }
};

ZipReader::ZipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipReader::~ZipReader() = default;

Result<std::unique_ptr<ZipReader>> ZipReader::open(const std::filesystem::path& path) {
  auto state = std::make_unique<State>();
  state->path = path.string();
  // Builds the Error for each way open() can fail. A temporary zip_error_t lets libzip word the
  // code, together with errno where one applies. It reads the path from state, so it must not be
  // called after state has been moved into the reader.
  const auto failed = [&](int code, int sysErr) -> Error {
    zip_error_t error;
    zip_error_init(&error);
    zip_error_set(&error, code, sysErr);
    std::string msg = zip_error_strerror(&error);
    zip_error_fini(&error);
    ErrorKind kind = code == ZIP_ER_NOENT                           ? ErrorKind::NotFound
                     : (code == ZIP_ER_OPEN || code == ZIP_ER_READ) ? ErrorKind::Io
                                                                    : ErrorKind::Parse;
    return Error(kind, fmt::format("open zip {}: {}", state->path, msg));
  };
  const int fd = ::open(state->path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file is kept apart from other open failures so that callers see NotFound instead of
  // Io.
  if (fd < 0) return errno == ENOENT ? failed(ZIP_ER_NOENT, 0) : failed(ZIP_ER_OPEN, errno);
  // libzip takes an empty source for an empty archive; an empty file is none.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size == 0) {
    ::close(fd);
    return failed(ZIP_ER_NOZIP, 0);
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = bufferedFileSource(fd, &error);
  if (source != nullptr) {
    state->zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    // libzip takes over the source when the open succeeds. After a failure it still belongs to
    // this function, and freeing it closes the descriptor.
    if (state->zip == nullptr) zip_source_free(source);
  }
  if (state->zip == nullptr) {
    // Both codes are copied out before the error object is finished. They may stem from creating
    // the source or from opening the archive, as both steps report into the same object.
    const int code = zip_error_code_zip(&error);
    const int sysErr = zip_error_code_system(&error);
    zip_error_fini(&error);
    return failed(code, sysErr);
  }
  zip_error_fini(&error);
  return std::unique_ptr<ZipReader>(new ZipReader(std::move(state)));
}

std::uint64_t ZipReader::size() const {
  zip_int64_t n = zip_get_num_entries(state_->zip, 0);
  // libzip signals an error with a negative count; read as unsigned, that would be an enormous
  // number of entries.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<ZipEntryInfo> ZipReader::entry(std::uint64_t index) const {
  // The bytes as stored: libzip's default would re-encode a name that is not
  // valid UTF-8 from CP437, changing paths and the content's manifest digest.
  const char* name = zip_get_name(state_->zip, index, ZIP_FL_ENC_RAW);
  if (name == nullptr) {
    return Error(ErrorKind::Parse, fmt::format("zip {}: entry {}: {}", state_->path, index,
                                               zip_strerror(state_->zip)));
  }
  ZipEntryInfo info;
  info.name = name;
  info.isDir = info.name.ends_with('/');
  zip_stat_t st;
  zip_stat_init(&st);
  // When no size is recorded, info.size keeps its default of 0, so 0 can also mean unknown.
  if (zip_stat_index(state_->zip, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
    info.size = st.size;
  }

  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  // Unreadable attributes are no error: the entry keeps the default 0666, and the name alone tells
  // whether it is a directory.
  if (zip_file_get_external_attributes(state_->zip, index, 0, &opsys, &attr) != 0) return info;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: {
      // The Unix mode sits in the upper 16 bits: 0x81A40000 gives 0x81A4, octal 0100644, a regular
      // file with 0644. The type bits are tested before the mask removes them.
      mode_t mode = attr >> 16;
      if (mode == 0) break;  // no mode recorded: keep the default
      // The attributes can add the directory mark but not remove it, so a name ending in "/"
      // remains a directory whatever its mode says.
      if (S_ISDIR(mode)) info.isDir = true;
      info.perm = mode & 0777;
      break;
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      if (attr & kMsdosDirectory) info.isDir = true;
      // These systems record no Unix permissions, just a read-only flag: attributes 0x11 mean a
      // directory with 0444.
      info.perm = (attr & kMsdosReadOnly) ? 0444 : 0666;
      break;
    default:
      break;
  }
  return info;
}

Result<std::unique_ptr<ZipEntryStream>> ZipReader::openEntry(std::uint64_t index) const {
  const char* name = zip_get_name(state_->zip, index, ZIP_FL_ENC_RAW);
  // If the name cannot be read, messages show the index instead, such as "#3"; whether the entry
  // opens is decided by the call below.
  std::string shown = name != nullptr ? name : fmt::format("#{}", index);
  zip_file_t* file = zip_fopen_index(state_->zip, index, 0);
  if (file == nullptr) {
    return Error(ErrorKind::Parse,
                 fmt::format("open zip entry {}: {}", shown, zip_strerror(state_->zip)));
  }
  return std::unique_ptr<ZipEntryStream>(new LibzipEntryStream(file, std::move(shown)));
}

}  // namespace orvod
