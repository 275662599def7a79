/*
 * Compares what a step needs, plus a margin, with the free bytes and turns a shortfall into a
 * DiskFull error. checkFreeSpace finds the free figure and hands it to spaceShortfall, which adds
 * the margin itself, so callers pass the bare need. archiveSpaceCheck binds a directory and the
 * archive estimate into a callback that a download can ask.
 */
#include "download/space_check.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

#include "core/log.h"
#include "sys/free_space.h"
#include "sys/numbers.h"

namespace orvod {
namespace {

// spaceShortfall starts its message with this text and nameDiskFull looks for it there, so both
// must share one constant or the prefix could appear twice.
constexpr std::string_view kPrefix = "Not enough disk space: ";
constexpr std::int64_t kMarginBase = 16ll << 20;

// Gigabytes with two decimals, the need rounded up and the free space down,
// so that the two never read the same.
std::string gbUp(std::int64_t bytes) {
  // 1,066,777,216 bytes needed become 107 hundredths, "1.07", while gbDown turns 1,066,000,000
  // free bytes into 106, "1.06".
  const auto hundredths = (bytes + 9'999'999) / 10'000'000;
  return fmt::format("{}.{:02}", hundredths / 100, hundredths % 100);
}
std::string gbDown(std::uint64_t bytes) {
  const auto hundredths = bytes / 10'000'000;
  return fmt::format("{}.{:02}", hundredths / 100, hundredths % 100);
}

}  // namespace

std::int64_t withSpaceMargin(std::int64_t needBytes) {
  // A need of 1,000,000,000 bytes gains 16,777,216 and 50,000,000, giving 1,066,777,216.
  return sumOfSizes({needBytes, kMarginBase, needBytes / 20});
}

Error spaceShortfall(std::int64_t needBytes, std::uint64_t freeBytes,
                     const std::filesystem::path& where) {
  if (needBytes <= 0) return {};
  const std::int64_t required = withSpaceMargin(needBytes);
  if (static_cast<std::uint64_t>(required) <= freeBytes) return {};
  return Error(ErrorKind::DiskFull, fmt::format("{}{} GB needed, {} GB free on {}", kPrefix,
                                                gbUp(required), gbDown(freeBytes), where.native()));
}

Error checkFreeSpace(const std::filesystem::path& where, std::int64_t needBytes) {
  if (needBytes <= 0) return {};
  // Read here only: the free space a test plays, in bytes.
  if (const char* fake = std::getenv("ORVOD_TEST_FREE_BYTES"); fake != nullptr) {
    // Text that is no number, or a negative number, falls through to the real query below.
    if (auto n = parseInt(fake); n.ok() && *n >= 0) {
      return spaceShortfall(needBytes, static_cast<std::uint64_t>(*n), where);
    }
  }
  auto found = freeDiskSpace(where);
  if (!found.ok()) {
    logf("free space unknown, not checked: {}", found.error().message());
    return {};
  }
  return spaceShortfall(needBytes, *found, where);
}

// With 40 bytes to come of 100, the estimate is 40 + 100 + 100 = 240. An unknown total gives 0,
// which checkFreeSpace takes as nothing to check.
std::int64_t archiveInstallBytes(std::int64_t incoming, std::int64_t total) {
  if (total <= 0) return 0;
  return sumOfSizes({incoming, total, total});
}

BeforeWriteCheck archiveSpaceCheck(std::filesystem::path dir) {
  // The callback owns its copy of the path, since it may be called after archiveSpaceCheck has
  // returned.
  return [dir = std::move(dir)](std::int64_t incoming, std::int64_t total) {
    return checkFreeSpace(dir, archiveInstallBytes(incoming, total));
  };
}

Error nameDiskFull(const Error& err) {
  if (!err.is(ErrorKind::DiskFull) || std::string_view(err.message()).starts_with(kPrefix)) {
    return err;
  }
  return err.wrap(kPrefix);
}

}  // namespace orvod
