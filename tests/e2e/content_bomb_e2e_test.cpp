// Content that decodes to far more than its sender declared, or that no
// database value can hold, installed through the real daemon: each install
// fails with a clear error, its version discarded and the database sound,
// the daemon's memory stays far below what the bomb would take, and the
// daemon keeps answering.
#include <gtest/gtest.h>
#include <zstd.h>

#include <fstream>
#include <thread>

#include "game_world.h"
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

// The peak resident memory of process `pid` in MiB, from /proc.
long peakMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long kib = 0;
  while (in >> key) {
    if (key == "VmHWM:") in >> kib;
    in.ignore(1 << 10, '\n');
  }
  return kib / 1024;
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

  std::string stream;
  w.srv.on("GET", "/bomb-manifest", [&](const RecordedRequest&) {
    return ResponseSpec{.body = "Zendro Content Manifest 1\n" + hashHexOf("never") + " bomb.bin\n"};
  });
  w.srv.on("POST", "/bomb-download", [&](const RecordedRequest&) {
    std::lock_guard<std::mutex> lock(w.mu);
    return ResponseSpec{.body = stream};
  });

  OrvodProcess d(w.env());
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.set([&] {
      if (c.manifest) {
        stream = c.bytes;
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
  EXPECT_LT(peakMiB(d.child().pid()), 200) << "the daemon held a bomb's output";
#endif
}

}  // namespace
}  // namespace orvod::test
