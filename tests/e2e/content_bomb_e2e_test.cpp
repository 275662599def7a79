// Content that decodes to far more than its sender declared, or that no
// database value can hold, installed through the real daemon: each install
// fails with a clear error, its version discarded and the database sound,
// the daemon's memory stays far below what the bomb would take, and the
// daemon keeps answering.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <span>
#include <thread>

#include "content/blake2b.h"
#include "game_world.h"
#include "support/proc_status.h"
#include "support/sqlite_cli.h"

namespace orvod::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What every bomb below would inflate to if it were believed.
constexpr std::size_t kBombBytes = 512u << 20;

// A Zstandard frame of `n` zero bytes, made without holding them.
std::string zeroFrame(std::size_t n) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setPledgedSrcSize(cctx, n);
  const std::string zeros(1u << 20, '\0');
  std::string out;
  std::string buf(ZSTD_CStreamOutSize(), '\0');
  for (std::size_t done = 0;;) {
    const std::size_t take = std::min(zeros.size(), n - done);
    done += take;
    const bool last = done == n;
    ZSTD_inBuffer in{zeros.data(), take, 0};
    for (;;) {
      ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
      const std::size_t left =
          ZSTD_compressStream2(cctx, &ob, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      out.append(buf.data(), ob.pos);
      if (ZSTD_isError(left)) ADD_FAILURE() << ZSTD_getErrorName(left);
      if (ZSTD_isError(left) || (last ? left == 0 : in.pos == in.size)) break;
    }
    if (last) break;
  }
  ZSTD_freeCCtx(cctx);
  return out;
}

// A zip of one file "bomb.bin" of kBombBytes zero bytes.
std::string zipOfZeros(const std::filesystem::path& work) {
  std::filesystem::create_directories(work);
  ChildProcess sh({"/bin/sh", "-c",
                   "cd '" + work.string() + "' && rm -f bomb.zip && head -c " +
                       std::to_string(kBombBytes) +
                       " /dev/zero > bomb.bin && zip -q -1 bomb.zip bomb.bin && rm bomb.bin"});
  sh.closeStdin();
  const auto status = sh.wait();
  EXPECT_TRUE(status && status->exited && status->code == 0) << sh.stderrText();
  return readFile(work / "bomb.zip");
}

// `zip` with `recorded` as the uncompressed size its central directory and
// local header give the first entry.
std::string recordingSize(std::string zip, std::uint32_t recorded) {
  const auto put32 = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>(recorded >> (8 * i) & 0xff);
  };
  for (const auto& [signature, offset] :
       {std::pair{std::string("PK\x03\x04", 4), 22}, std::pair{std::string("PK\x01\x02", 4), 24}}) {
    const auto at = zip.find(signature);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) put32(at + offset);
  }
  return zip;
}

// One record "bomb.bin" declaring `size` bytes, holding `frame`.
std::string streamBomb(std::uint32_t size, const std::string& frame) {
  std::string body;
  putU32(body, 1);
  putU32(body, size);
  putU32(body, static_cast<std::uint32_t>(frame.size()));
  return body + frame;
}

// The highest "RssAnon" (heap and page cache; not the database's memory
// map, which is file-backed) of a process, sampled until stopped.
class AnonPeak {
 public:
  explicit AnonPeak(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), procStatusKiB(pid, "RssAnon").value_or(0) / 1024);
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~AnonPeak() { stopped(); }
  long stopped() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// A file larger than the daemon's whole memory budget is stored and written
// out again a slice at a time.
TEST(LargeContentE2E, AFileLargerThanTheMemoryBudgetIsStoredAndWrittenOut) {
  GameWorld w;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  constexpr std::size_t kBig = 192u << 20;
#else
  constexpr std::size_t kBig = 48u << 20;  // memory is not measured there
#endif
  Blake2bHasher hasher;
  const std::string zeros(1u << 20, '\0');
  for (std::size_t i = 0; i < kBig / zeros.size(); ++i) {
    hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(zeros.data()), zeros.size()));
  }
  const std::string manifest =
      "Zendro Content Manifest 1\n" + hexUpper(hasher.finish()) + " big/zeros.bin\n";
  // The handlers own what they serve: the server's workers may still run
  // them after this test's locals are gone.
  auto body = std::make_shared<const std::string>(streamBomb(kBig, zeroFrame(kBig)));
  w.srv.on("GET", "/big-manifest",
           [manifest](const RecordedRequest&) { return ResponseSpec{.body = manifest}; });
  w.srv.on("POST", "/big-download",
           [body](const RecordedRequest&) { return ResponseSpec{.body = *body}; });
  w.setBuild("manifest_url", w.srv.url("/big-manifest"));
  w.setBuild("manifest_download_url", w.srv.url("/big-download"));
  w.setBuild("manifest_hash", hashHexOf(manifest));

  OrvodProcess d(w.env());
  AnonPeak anon(d.child().pid());
  d.sendJson({{"id", 1}, {"method", "install"}, {"args", {{"serverAddress", w.address()}}}});
  auto resp = d.responseFor(1, 120s);
  const long peak = anon.stopped();
  ASSERT_TRUE(resp);
  ASSERT_EQ((*resp)["ok"], true) << resp->dump();

  std::filesystem::path file;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(d.baseDir() / "content-cache")) {
    if (e.path().filename() == "zeros.bin") file = e.path();
  }
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(std::filesystem::file_size(file), kBig);
  std::ifstream in(file, std::ios::binary);
  std::string chunk(zeros.size(), 'x');
  bool allZero = true;
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    allZero = allZero && chunk.compare(0, static_cast<std::size_t>(in.gcount()), zeros, 0,
                                       static_cast<std::size_t>(in.gcount())) == 0;
  }
  EXPECT_TRUE(allZero);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak, 150) << "MiB of anonymous memory for a " << (kBig >> 20) << " MiB file";
#else
  (void)peak;
#endif
}

TEST(ContentBombE2E, DeclaredSizesBoundWhatIsDecoded) {
  GameWorld w;
  const std::string frame = zeroFrame(kBombBytes);
  const std::string zip = zipOfZeros(w.work.path() / "zip");
  struct Case {
    const char* name;
    bool manifest;
    std::string bytes;  // the zip or the stream
    std::string message;
  };
  const std::vector<Case> cases = {
      {"zip entry inflating past its recorded size", false, recordingSize(zip, 1000),
       "bomb.bin: more data than its declared 1000 bytes"},
      {"zip entry over the database's value limit", false, recordingSize(zip, 0xF0000000u),
       "bomb.bin: 4026531840 bytes is more than the content database stores in one file"},
      {"stream record decoding past its size", true, streamBomb(1000, frame),
       "zstd: data decodes to more than its declared size"},
      {"large stream record decoding past its size", true, streamBomb(8u << 20, frame),
       "zstd: data decodes to more than its declared size"},
      {"stream record over the database's value limit", true, streamBomb(0xF0000000u, frame),
       "bomb.bin: 4026531840 bytes is more than the content database stores in one file"},
  };

  // Held by the handler too: the server's workers may outlive this test's
  // locals. Changed under w.mu.
  auto stream = std::make_shared<std::string>();
  w.srv.on("GET", "/bomb-manifest", [](const RecordedRequest&) {
    return ResponseSpec{.body = "Zendro Content Manifest 1\n" + hashHexOf("never") + " bomb.bin\n"};
  });
  w.srv.on("POST", "/bomb-download", [&mu = w.mu, stream](const RecordedRequest&) {
    std::lock_guard<std::mutex> lock(mu);
    return ResponseSpec{.body = *stream};
  });

  OrvodProcess d(w.env());
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.set([&] {
      if (c.manifest) {
        *stream = c.bytes;
        w.build["manifest_url"] = w.srv.url("/bomb-manifest");
        w.build["manifest_download_url"] = w.srv.url("/bomb-download");
        w.build["manifest_hash"] =
            hashHexOf("Zendro Content Manifest 1\n" + hashHexOf("never") + " bomb.bin\n");
      } else {
        w.clientZipServed = c.bytes;
        w.build["hash"] = sha256HexOf(c.bytes, w.work.path() / "scratch");
        w.build.erase("manifest_url");
        w.build.erase("manifest_download_url");
      }
    });
    d.sendJson({{"id", ++id}, {"method", "install"}, {"args", {{"serverAddress", w.address()}}}});
    auto resp = d.responseFor(id, 60s);
    ASSERT_TRUE(resp);
    EXPECT_EQ((*resp)["ok"], false);
    const std::string message = (*resp)["error"].value("message", "");
    EXPECT_NE(message.find(c.message), std::string::npos) << message;

    // Still answering; the version discarded, the database sound.
    d.sendJson({{"id", ++id}, {"method", "getStatus"}, {"args", {{"serverAddress", w.address()}}}});
    ASSERT_TRUE(d.responseFor(id, 30s));
    const auto db = d.baseDir() / "content.db";
    EXPECT_EQ(runSqliteCli(db, "PRAGMA integrity_check;\nPRAGMA foreign_key_check;\n"), "ok\n");
    EXPECT_EQ(runSqliteCli(db, "SELECT COUNT(*) FROM ContentVersion;\n"), "0\n");
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' own memory (shadow, quarantine) would swamp the figure.
  EXPECT_LT(procStatusKiB(d.child().pid(), "VmHWM").value_or(0) / 1024, 200)
      << "the daemon held a bomb's output";
#endif
}

}  // namespace
}  // namespace orvod::test
