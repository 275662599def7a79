// A zip archive writer for generated builds: entries stored without
// compression, with Unix modes, written in order to a sink. Limited to what
// plain zip allows (no zip64): under 4 GiB and 65,535 entries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::demo {

class ZipWriter {
 public:
  using Sink = std::function<void(std::string_view)>;

  explicit ZipWriter(Sink sink) : sink_(std::move(sink)) {}

  // Adds one file; throws std::length_error past the format's limits.
  // Gives the offset of the entry's data within the archive.
  std::uint64_t add(const std::string& name, std::string_view data, unsigned mode = 0644);
  // Writes the central directory and the end record; call once, last.
  void finish();
  std::uint64_t size() const { return offset_; }

 private:
  void put(std::string_view bytes);

  Sink sink_;
  std::uint64_t offset_ = 0;
  std::string central_;
  std::uint32_t entries_ = 0;
};

// A whole archive of `files` (name, bytes, mode) in memory.
struct ZipEntry {
  std::string name;
  std::string data;
  unsigned mode = 0644;
};
std::string zipInMemory(const std::vector<ZipEntry>& files);

}  // namespace orvo::demo
