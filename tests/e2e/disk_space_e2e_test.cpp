// Installs through the real daemon on a small file system of their own (a
// tmpfs the test mounts, so it needs root): an install that cannot fit fails
// before its first content byte, one that fills the disk anyway fails
// clearly and takes its files with it, and once space is freed the next
// install succeeds as it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/mount.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "game_daemon.h"

namespace orvod::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A tmpfs of `size` bytes mounted over a temporary directory for the test's
// life; `skipReason` says why not when it could not be mounted.
class SmallDisk {
 public:
  explicit SmallDisk(std::uint64_t size) {
    fs::create_directories(root());
#ifdef __linux__
    if (::geteuid() != 0) {
      skipReason = "mounting a small tmpfs needs root";
      return;
    }
    const std::string options = "size=" + std::to_string(size);
    if (::mount("tmpfs", root().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      skipReason = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
#else
    (void)size;
    skipReason = "small file systems are made with a Linux tmpfs";
#endif
  }
  ~SmallDisk() {
#ifdef __linux__
    if (mounted_) ::umount2(root().c_str(), MNT_DETACH);
#endif
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  fs::path root() const { return dir_ / "disk"; }
  std::uint64_t freeBytes() const {
    struct statvfs vfs {};
    EXPECT_EQ(::statvfs(root().c_str(), &vfs), 0);
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  }
  // Takes up all but `bytes` of the free space with a file of its own.
  void leaveFree(std::uint64_t bytes) {
    unfill();
    const std::uint64_t now = freeBytes();
    if (now <= bytes) return;
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(now - bytes)), 0);
    ::close(fd);
  }
  void unfill() { fs::remove(filler()); }

  std::string skipReason;

 private:
  fs::path filler() const { return root() / "filler"; }

  TempDir dir_;
  bool mounted_ = false;
};

// A client of 8 MB that does not compress, as a manifest build and as a zip.
void bigClient(GameWorld& w) {
  std::string noise(8 * 1000 * 1000, '\0');
  std::uint32_t x = 4242;
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  const std::map<std::string, std::string> files = {{"manifest.yml", "modules: []\n"},
                                                    {"big.bin", noise}};
  const std::string zip = zipOf(w.work.path() / "big", files);
  w.setBuild("hash", sha256HexOf(zip, w.work.path() / "scratch"));
  w.set([&] {
    w.content = files;
    w.clientZip = zip;
  });
}

void useManifest(GameWorld& w, bool on) {
  if (on) {
    w.useManifest();
    std::lock_guard<std::mutex> lock(w.mu);
    w.build["manifest_hash"] = hashHexOf(w.manifestText());
  } else {
    for (const char* key : {"manifest_url", "manifest_download_url", "manifest_hash"}) {
      w.setBuild(key, nullptr);
    }
  }
}

class SmallDiskDaemon : public GameDaemon {
 public:
  SmallDiskDaemon(const GameWorld& w, const fs::path& base) : GameDaemon(w, {}, base) {}

  // Progress events that counted downloaded bytes.
  int byteEvents() const {
    int n = 0;
    for (const auto& p : progress) n += p.contains("downloaded") ? 1 : 0;
    return n;
  }
  std::vector<std::string> downloads() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(proc.baseDir() / "downloads", ec)) {
      names.push_back(e.path().filename());
    }
    return names;
  }
};

TEST(DiskSpaceE2E, TooLittleSpaceFailsBeforeAnyContentByte) {
  SmallDisk disk(80 * kMiB);
  if (!disk.skipReason.empty()) GTEST_SKIP() << disk.skipReason;
  GameWorld w;
  bigClient(w);
  // Slow bodies: spooling one would take seconds and report its bytes.
  w.srv.setFilter([](const RecordedRequest& req, ResponseSpec& spec) {
    if (req.path == "/download" || req.path == "/client.zip") {
      spec.fault = Fault::Trickle;
      spec.trickleChunk = 256 * 1024;
      spec.trickleDelay = 100ms;
    }
  });
  SmallDiskDaemon d(w, disk.root() / "base");
  disk.leaveFree(12 * kMiB);  // room for the 8 MB stream, not for the install

  for (bool manifest : {true, false}) {
    SCOPED_TRACE(manifest ? "manifest" : "zip");
    useManifest(w, manifest);
    const auto resp = d.install();
    EXPECT_EQ(resp["ok"], false);
    const std::string message = d.message(resp);
    EXPECT_TRUE(message.starts_with("Not enough disk space: ")) << message;
    EXPECT_NE(message.find(" GB needed, "), std::string::npos) << message;
    EXPECT_NE(message.find(" GB free on " + (d.proc.baseDir() / "downloads").string()),
              std::string::npos)
        << message;
    EXPECT_EQ(d.byteEvents(), 0);
    EXPECT_EQ(d.downloads(), std::vector<std::string>{});
  }
  EXPECT_EQ(w.count("/download"), 1);
  EXPECT_EQ(w.count("/client.zip"), 1);
}

TEST(DiskSpaceE2E, FullDiskFailsCleanlyAndTheNextInstallSucceeds) {
  SmallDisk disk(80 * kMiB);
  if (!disk.skipReason.empty()) GTEST_SKIP() << disk.skipReason;
  GameWorld w;
  bigClient(w);
  // No length: nothing to check beforehand, so the disk fills.
  std::atomic<bool> unsized{true};
  w.srv.setFilter([&](const RecordedRequest& req, ResponseSpec& spec) {
    if (unsized && (req.path == "/download" || req.path == "/client.zip")) spec.chunked = true;
  });
  SmallDiskDaemon d(w, disk.root() / "base");

  struct Case {
    const char* name;
    bool manifest;
    std::uint64_t free;               // left before the install
    std::vector<std::string> causes;  // one of them ends the message
  } cases[] = {
      {"stream file fills the disk", true, 5 * kMiB, {".bin: No space left on device"}},
      // SQLite names it itself, unless the file system says it first.
      {"database fills the disk",
       true,
       12 * kMiB,
       {"database or disk is full", "No space left on device"}},
      {"zip fills the disk", false, 5 * kMiB, {"client.zip.part: No space left on device"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useManifest(w, c.manifest);
    disk.leaveFree(c.free);
    const auto resp = d.install();
    EXPECT_EQ(resp["ok"], false);
    const std::string message = d.message(resp);
    EXPECT_TRUE(message.starts_with("Not enough disk space: ")) << message;
    EXPECT_TRUE(std::any_of(c.causes.begin(), c.causes.end(), [&](const std::string& cause) {
      return message.ends_with(cause);
    })) << message;
    // Nothing the attempt downloaded stays to hold the disk.
    EXPECT_EQ(d.downloads(), std::vector<std::string>{});
    EXPECT_GE(disk.freeBytes(), c.free / 3);
  }

  // Space freed, an honest server: the next install works as it is, and a
  // stream file an older attempt left is cleared away first.
  disk.unfill();
  unsized = false;
  useManifest(w, true);
  writeFile(d.proc.baseDir() / "downloads" / "manifest-content-1.bin", std::string(kMiB, 's'));
  const auto resp = d.install();
  EXPECT_EQ(resp["ok"], true) << resp.dump();
  EXPECT_EQ(d.downloads(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvod::test
