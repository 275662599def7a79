/*
 * Writes a stored zip archive in one forward pass. Each add() sends the local header and data to
 * the sink at once and appends the matching directory record to central_, which finish() sends
 * after the last entry. offset_ counts the bytes sent and supplies the offsets in those records,
 * so output has to go through put().
 */
#include "demo_server/zip_writer.h"

#include <stdexcept>
#include <vector>

#include "demo_server/digest.h"

namespace orvo::demo {
namespace {

constexpr std::uint64_t kMaxOffset = 0xFFFFFFFFull;
// The year counts from 1980 in the bits from 9 up and the month starts at bit 5. A fixed date
// keeps the archive identical for identical input.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 20;

void le16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

void ZipWriter::put(std::string_view bytes) {
  sink_(bytes);
  offset_ += bytes.size();
}

std::uint64_t ZipWriter::add(const std::string& name, std::string_view data, unsigned mode) {
  const std::uint64_t headerOffset = offset_;
  // 30 is the fixed part of a local header. The test comes before any output, so a refused entry
  // leaves the archive as it was.
  if (entries_ == 0xFFFF || headerOffset + 30 + name.size() + data.size() > kMaxOffset ||
      name.size() > 0xFFFF) {
    throw std::length_error("the zip archive would exceed 4 GiB or 65535 entries");
  }
  // The header precedes the data and carries its CRC, so the checksum has to be ready before
  // anything is written.
  const std::uint32_t crc = crc32Of(data);
  const auto size = static_cast<std::uint32_t>(data.size());

  std::string local;
  le32(local, 0x04034b50);
  le16(local, 10);  // version needed: stored
  le16(local, 0);   // flags
  le16(local, 0);   // method: stored
  le16(local, 0);   // time
  le16(local, kDosDate);
  le32(local, crc);
  le32(local, size);
  le32(local, size);
  le16(local, static_cast<std::uint16_t>(name.size()));
  le16(local, 0);
  local += name;
  put(local);
  // For a first entry named "a.txt" this is 30 + 5 = 35.
  const std::uint64_t dataOffset = offset_;
  put(data);

  le32(central_, 0x02014b50);
  le16(central_, kMadeByUnix);
  le16(central_, 10);
  le16(central_, 0);
  le16(central_, 0);
  le16(central_, 0);
  le16(central_, kDosDate);
  le32(central_, crc);
  le32(central_, size);
  le32(central_, size);
  le16(central_, static_cast<std::uint16_t>(name.size()));
  le16(central_, 0);  // extra
  le16(central_, 0);  // comment
  le16(central_, 0);  // disk
  le16(central_, 0);  // internal attributes
  // The Unix mode sits in the upper 16 bits, with the regular-file type added: 0644 becomes
  // 0100644, stored as 0x81A40000.
  le32(central_, (0100000u | (mode & 07777u)) << 16);
  le32(central_, static_cast<std::uint32_t>(headerOffset));
  central_ += name;
  ++entries_;
  return dataOffset;
}

void ZipWriter::finish() {
  const std::uint64_t centralOffset = offset_;
  // 22 is the size of the end record without a comment.
  if (centralOffset + central_.size() + 22 > kMaxOffset) {
    throw std::length_error("the zip archive would exceed 4 GiB");
  }
  std::string end;
  le32(end, 0x06054b50);
  le16(end, 0);
  le16(end, 0);
  le16(end, static_cast<std::uint16_t>(entries_));
  le16(end, static_cast<std::uint16_t>(entries_));
  le32(end, static_cast<std::uint32_t>(central_.size()));
  le32(end, static_cast<std::uint32_t>(centralOffset));
  le16(end, 0);
  put(central_);
  put(end);
  central_.clear();
}

std::string zipInMemory(const std::vector<ZipEntry>& files) {
  std::string out;
  ZipWriter zip([&out](std::string_view bytes) { out.append(bytes); });
  for (const auto& f : files) zip.add(f.name, f.data, f.mode);
  zip.finish();
  return out;
}

}  // namespace orvo::demo
