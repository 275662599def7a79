/*
 * Streams a file through an OpenSSL digest context in fixed-size pieces, so memory use does not
 * grow with the file, and renders a finished digest as text. The descriptor and the context have
 * owning wrappers, so the early error returns release both.
 */
#include "download/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "sys/posix_file.h"

namespace orvod {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

Error digestError() { return Error(ErrorKind::Other, "sha256: digest failed"); }

}  // namespace

Result<Sha256Digest> sha256File(const std::filesystem::path& path) {
  const std::string shown = path.string();
  UniqueFd fd(::open(shown.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errnoError("open", shown, errno);

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return digestError();

  std::vector<unsigned char> buffer(256 * 1024);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal that interrupts the read is no failure: the digest has not changed, so the same
      // read is simply tried again.
      if (errno == EINTR) continue;
      return errnoError("read", shown, errno);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
      return digestError();
    }
  }
  Sha256Digest digest{};
  unsigned int length = 0;
  // The length OpenSSL reports must match the 32 bytes of the array, or the digest would be partly
  // zeros.
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return digestError();
  }
  return digest;
}

std::string sha256Hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t b : digest) {
    // High four bits first: 0xa7 gives "a", then "7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace orvod
