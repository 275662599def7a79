/*
 * Drives the path content takes from a byte stream to database rows, one stage at a time.
 * StreamReader and FileSource are checked first, since ingesting relies on exact reads and on a
 * clear end of data; then the request body and the manifest text, whose entries give each record
 * its expected hash and path. The StreamIngest fixture then spools hand-built streams to a file
 * and ingests them, so a test must fill the entries before it calls ingest(). Sources cut into
 * small pieces make record borders and read borders fall in different places.
 */
#include "content/content_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "app/service.h"
#include "content/decode.h"
#include "content/manifest_text.h"
#include "content/stream_reader.h"
#include "content_stream.h"
#include "install_fixture.h"

namespace orvod {
namespace {

namespace fs = std::filesystem;
using test::Record;
using test::ServiceFixture;

// Goes through the real parser rather than filling the struct by hand, so the entry carries the
// hash exactly as a downloaded manifest would give it.
ManifestEntry entryFor(const std::string& path, const std::string& data) {
  auto e = parseManifestText(std::string(kManifestHeader) + "\n" + test::hashHexOf(data) + " " + path);
  EXPECT_TRUE(e.ok() && e->size() == 1);
  return e->front();
}

// A source that hands out `data` in pieces of at most `piece` bytes.
class PieceSource : public ByteSource {
 public:
  PieceSource(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  Result<std::size_t> read(char* dst, std::size_t n) override {
    // The smallest of the three limits wins. With 100000 bytes and pieces of 1000, a request for 3
    // gives 3 and one for 70000 gives 1000. Once pos_ reaches the size, k is 0, which readers take
    // as the end of the data.
    const std::size_t k = std::min({n, piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, dst);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

TEST(StreamReader, ReadsExactSpansAcrossSourceReadsAndReportsEof) {
  std::string data;
  // The factor is odd, so the bytes run through 256 different values before they repeat; a span
  // that starts a few bytes off cannot compare equal.
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 7);
  PieceSource src(data, 1000);
  std::vector<std::int64_t> counts;
  StreamReader r(src, [&](std::int64_t n) { counts.push_back(n); });
  auto a = r.readExact(3);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(std::string(a->begin(), a->end()), data.substr(0, 3));
  auto b = r.readExact(70000);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(std::string(b->begin(), b->end()), data.substr(3, 70000));
  // A length of zero succeeds with an empty span; it must not be mistaken for the end of the data.
  auto empty = r.readExact(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // 70003 bytes are handed out by now, which leaves 29997 of the 100000: the request is three
  // bytes too long.
  auto tooMuch = r.readExact(30000);
  ASSERT_FALSE(tooMuch.ok());
  EXPECT_EQ(tooMuch.error(), errEof());
  // Progress and total() count what was taken from the source, not what was handed out, so the
  // failed request still brings both to 100000.
  EXPECT_EQ(counts.back(), 100000);
  EXPECT_EQ(r.total(), 100000);
}

// ReadExactInto hands out the same bytes as ReadExact whether the record is
// already buffered, partly buffered or still all in the source.
TEST(StreamReader, ReadIntoMatchesReadExactInAnyMix) {
  std::string data;
  for (int i = 0; i < 200000; ++i) data += static_cast<char>(i * 13 + 1);
  PieceSource src(data, 5000);
  StreamReader r(src);
  // Starts with stale bytes because readExactInto must replace the contents and set the size to n,
  // not append. The changing sizes below, 0 among them, check the same when the buffer shrinks and
  // grows.
  Bytes out{9, 9, 9};
  std::size_t pos = 0;
  // The readExact(4) after each size leaves the reader at shifting offsets in its buffer. The
  // sizes add up to 140021 and the seven extra reads to 28, so all of them fit in the 200000
  // bytes.
  for (const std::size_t n : {3, 10, 0, 40000, 7, 100000, 1}) {
    ASSERT_TRUE(r.readExactInto(n, out).ok()) << n;
    EXPECT_EQ(std::string(out.begin(), out.end()), data.substr(pos, n)) << n;
    pos += n;
    auto u = r.readExact(4);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(std::string(u->begin(), u->end()), data.substr(pos, 4));
    pos += 4;
  }
  // 59951 bytes are left here. Asking for the full size fails, yet drains the source, which is why
  // total() then equals the whole size.
  EXPECT_EQ(r.readExactInto(data.size(), out), errEof());
  EXPECT_EQ(r.total(), static_cast<std::int64_t>(data.size()));
}

// From a source that cannot tell its size, a record claiming far more than
// arrives fails with "EOF" having held only what arrived.
TEST(StreamReader, ReadIntoGrowsWithWhatArrives) {
  PieceSource src(std::string(100000, 'x'), 5000);
  StreamReader r(src);
  Bytes out;
  // The shift is done in size_t because 3 << 30 does not fit an int. The claim is 3 GiB against
  // 100000 bytes that arrive; the 1 MiB bound on the capacity leaves room for growing in steps but
  // not for reserving the claim.
  EXPECT_EQ(r.readExactInto(std::size_t{3} << 30, out), errEof());
  EXPECT_LT(out.capacity(), std::size_t{1} << 20);
}

// A stream file read in consume mode gives back its disk blocks as it is
// read, never one not yet read; read normally it stays whole.
TEST(FileSource, AConsumedFileGivesBackOnlyWhatWasRead) {
  ServiceFixture f;
  const auto path = f.dir / "stream.bin";
  constexpr std::size_t kSize = 100u << 20;
  std::string data(kSize, '\0');
  // Adding the MiB number makes the 100 MiB-sized stretches differ. Since 1 MiB is a multiple of
  // 256, i * 7 alone would repeat identically in each of them, and data read from the wrong MiB
  // would pass.
  for (std::size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>((i * 7 + (i >> 20)) & 0xff);
  const auto blocksOf = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes, whatever block size the file system uses. The file's
    // length would not show the difference, as a punched hole leaves it unchanged.
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  const auto readAll = [&](bool consume) {
    // Written anew for each pass, so the consuming pass starts from a file with all its data in
    // place.
    test::writeFile(path, data);
    auto src = FileSource::open(path, consume);
    EXPECT_TRUE(src.ok());
    std::string got;
    std::vector<char> buf(256 << 10);
    for (;;) {
      auto n = src->read(buf.data(), buf.size());
      EXPECT_TRUE(n.ok());
      if (!n.ok() || *n == 0) break;
      got.append(buf.data(), *n);
    }
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 100 MiB strings on a
    // mismatch.
    EXPECT_TRUE(got == data) << "the bytes read differ from the file's";
    EXPECT_EQ(fs::file_size(path), kSize);
  };

  readAll(false);
  const auto whole = blocksOf();
  ASSERT_GE(whole, kSize);
  readAll(true);
  const auto left = blocksOf();
  if (left == whole) GTEST_SKIP() << "this file system cannot punch holes";
  // More than 60 of the 100 MiB must have been given back. The bound is loose so that blocks may
  // be released in large steps, with a tail left over.
  EXPECT_LT(left, std::uint64_t{40} << 20) << "most of what was read is still on disk";
}

TEST(ContentRequestBody, LittleEndianIndices) {
  // Three indices make 12 bytes, four for each with the low byte first and no count in front. The
  // explicit length is needed because the literal holds zero bytes, at which std::string would
  // otherwise stop.
  EXPECT_EQ(buildContentRequestBody({0, 5, 9}),
            std::string("\0\0\0\0\5\0\0\0\x09\0\0\0", 12));
  EXPECT_EQ(buildContentRequestBody({0x01020304}), std::string("\4\3\2\1", 4));
  EXPECT_EQ(buildContentRequestBody({}), "");
}

TEST(ManifestText, LenientLineRules) {
  const std::string h1 = test::hashHexOf("one");
  const std::string h2 = test::hashHexOf("two");
  std::string lower2 = h2;
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
  for (char& c : lower2) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Seven lines follow the header and three survive. Dropped are the empty line, the one of
  // blanks, the one with no separator and the one whose first word is not hex. Kept are a CRLF
  // line, a lower-case hash with extra blanks around the fields, and a last line without a
  // newline. Blanks inside a path stay.
  const std::string text = "  Zendro Content Manifest 1 \r\n" + h1 + " a/one.txt\r\n" +
                           "\n" +
                           "   \t\n" +
                           "nohashline\n" +
                           "XYZ not/hex.txt\n" +
                           "  " + lower2 + "   dir/with blanks.txt  \n" +
                           h1 + " again/one.txt";
  auto entries = parseManifestText(text);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].path, "a/one.txt");
  EXPECT_EQ(hexUpper((*entries)[0].hashBuf), h1);
  EXPECT_EQ((*entries)[1].path, "dir/with blanks.txt");
  EXPECT_EQ(hexUpper((*entries)[1].hashBuf), h2);
  EXPECT_EQ((*entries)[2].path, "again/one.txt");

  struct Bad {
    std::string text;
    std::string message;
  };
  // The message quotes the header line without its newline, escapes quotes and tabs, and cuts it
  // at 80 characters, so 100 times 'x' is reported as 80. An empty text counts as an empty header.
  const std::vector<Bad> bad = {
      {"Zendro Content Manifest 2\n", "Unknown manifest header: \"Zendro Content Manifest 2\""},
      {"", "Unknown manifest header: \"\""},
      {"say \"hi\"\tnow\n", "Unknown manifest header: \"say \\\"hi\\\"\\tnow\""},
      {std::string(100, 'x') + "\n", "Unknown manifest header: \"" + std::string(80, 'x') + "\""},
  };
  for (const auto& c : bad) {
    auto got = parseManifestText(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// A test sets `entries`, calls ingest(), then looks at `ids`, `file` and the database. The service
// lives as long as the test, so repeated calls within one test work on the same database.
class StreamIngest : public ::testing::Test {
 protected:
  // Writes `stream` as the spooled response and ingests it for `indices`.
  Error ingest(const std::string& stream, const std::vector<std::uint32_t>& indices) {
    fs::create_directories(f.svc->downloadsDir);
    file = f.svc->downloadsDir / "manifest-content-1.bin";
    test::putFile(file, stream);
    // Sized from `entries` and replaced at each call, so no id from an earlier ingest can satisfy
    // a later check.
    ids = EntryContentIds(entries.size());
    return ingestContentStream(f.svc->contentSite(), file, entries, indices, ids);
  }

  ServiceFixture f;
  std::vector<ManifestEntry> entries;
  EntryContentIds ids;
  fs::path file;
};

TEST_F(StreamIngest, FlagsZeroRecordsAreRawAndSameBytesAreStoredOnce) {
  const std::string a = "first file", b(70000, 'b');
  entries = {entryFor("a", a), entryFor("b", b), entryFor("a2", a)};
  std::string stream;
  test::putU32(stream, 0);
  test::putRecord(stream, a, Record::Raw);
  test::putRecord(stream, b, Record::Raw);
  test::putRecord(stream, a, Record::Raw);
  // Reading ends after the records for the requested indices, not at the end of the file.
  stream += "trailing bytes are ignored";
  auto err = ingest(stream, {0, 1, 2});
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM Content"), 2);
  // The third record repeats the bytes of the first, so both entries must point at one row: three
  // records, two rows.
  EXPECT_EQ(ids.of(0), ids.of(2));
  EXPECT_NE(ids.of(0), ids.of(1));
  EXPECT_EQ(ids.of(1),
            f.count("SELECT Id FROM Content WHERE Size = 70000 AND Compression = 0"));
  // A stream ingested in full is deleted, in contrast to the failed ones in BrokenStreams.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(StreamIngest, FlagsOneMixesRawAndZstandardFrames) {
  const std::string raw = "stored as is", framed(50000, 'z'), unsized = "no content size here";
  entries = {entryFor("raw", raw), entryFor("framed", framed), entryFor("unsized", unsized),
             entryFor("empty", "")};
  std::string stream;
  test::putU32(stream, 1 | 6);  // other bits mean nothing
  test::putRecord(stream, raw, Record::RawSized);
  test::putRecord(stream, framed, Record::Zstd);
  // This frame does not state its decoded size, so the size in the record's own header has to do.
  test::putRecord(stream, unsized, Record::ZstdNoSize);
  test::putRecord(stream, "", Record::RawSized);
  auto err = ingest(stream, {0, 1, 2, 3});
  ASSERT_TRUE(err.ok()) << err.message();
  // Frames are decoded before they are stored, so the framed records also end up with Compression
  // 0. The empty record counts too: its length and its Size are both 0.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM Content WHERE Compression = 0 AND length(Data) = Size"), 4);
  EXPECT_EQ(
      f.count("SELECT Size FROM Content WHERE Id = " + std::to_string(ids.of(1).value())),
      50000);
}

// Records from a few MiB on are read, decoded, hashed and stored a slice at
// a time: the rows hold the bytes whole records would, a record listed twice
// is stored once, and processing progress keeps coming from inside a record.
TEST_F(StreamIngest, LargeRecordsAreStoredInSlicesWithProgressInside) {
  const std::string big = test::noise(9u << 20, 1), small = "small";
  std::string packed;
  while (packed.size() < (6u << 20))
    packed += "a compressible line " + std::to_string(packed.size());
  entries = {entryFor("big", big), entryFor("packed", packed), entryFor("small", small),
             entryFor("again", big)};
  std::string stream;
  test::putU32(stream, 1);
  test::putRecord(stream, big, Record::RawSized);
  // The stream offset at which the first record ends. Progress reported below it must come from
  // inside that record.
  const std::int64_t bigEnd = static_cast<std::int64_t>(stream.size());
  test::putRecord(stream, packed, Record::Zstd);
  test::putRecord(stream, small, Record::RawSized);
  test::putRecord(stream, big, Record::RawSized);
  // Every reading of the clock is a second later: each 32 KiB read may report.
  f.clock.fakeNow = true;
  f.clock.tick = std::chrono::seconds(1);
  auto err = ingest(stream, {0, 1, 2, 3});
  ASSERT_TRUE(err.ok()) << err.message();

  EXPECT_EQ(f.count("SELECT COUNT(*) FROM Content"), 3);
  auto lease = f.svc->db().get()->acquire();
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(ids.of(3), ids.of(0));
  // In the order of entries 0 to 2, since the index also selects the id. Entry 3 is covered by the
  // id comparison above.
  const std::string* datas[] = {&big, &packed, &small};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string* data = datas[i];
    const std::string hex = test::hashHexOf(*data);
    // Finding the row proves that the stored Hash is right; hashing the Data column again below
    // proves that the stored bytes are. Either could be wrong alone when a record is put together
    // from slices.
    auto row = (*lease)->prepare("SELECT Data, Size FROM Content WHERE Id = ? AND hex(Hash) = ?");
    ASSERT_TRUE(row.ok());
    ASSERT_TRUE(ids.of(i));
    row->bindInt(1, *ids.of(i)).bindText(2, hex);
    auto found = row->step();
    ASSERT_TRUE(found.ok() && *found) << data->size();
    EXPECT_EQ(hexUpper(blake2b256(row->columnBlobView(0))), hex);
    EXPECT_EQ(row->columnInt64(1), static_cast<std::int64_t>(data->size()));
  }

  int inside = 0;
  for (const auto& e : f.events()) {
    if (e.stage == "processing-content" && e.downloaded && *e.downloaded > 8 &&
        *e.downloaded < bigEnd) {
      ++inside;
    }
  }
  // 9 MiB make 288 such reads, so the bound tolerates reports that are skipped or merged.
  EXPECT_GT(inside, 100);  // 9 MiB in 32 KiB reads
}

TEST_F(StreamIngest, BrokenStreams) {
  const std::string a = "alpha", b = "bravo";
  std::string corrupt;
  test::putU32(corrupt, 1);
  std::string frame = test::zstdFrame(std::string(5000, 'q'));
  frame[frame.size() / 2] ^= 0x5a;
  // Bytes 0 to 3 hold the Zstandard magic number, so this change damages the header right after it
  // and the data still looks like a frame. The length field written below stays true, which keeps
  // this case from being a short stream.
  frame[4] ^= 0x7f;
  test::putU32(corrupt, 5000);
  test::putU32(corrupt, static_cast<std::uint32_t>(frame.size()));
  corrupt += frame;

  std::string shortStream;
  test::putU32(shortStream, 0);
  test::putRecord(shortStream, a, Record::Raw);
  // The record announces five bytes and two follow.
  test::putU32(shortStream, 5);
  shortStream += "br";

  std::string wrong;
  test::putU32(wrong, 0);
  test::putRecord(wrong, a, Record::Raw);
  // The length is correct and "a" before it is good, so just the hash check can object, and it
  // must name "b".
  test::putRecord(wrong, "not bravo", Record::Raw);

  // A length field claiming about 4 GiB in a stream of a few bytes: the
  // claim must not be allocated before the bytes are there.
  std::string hugeClaim;
  test::putU32(hugeClaim, 0);
  test::putU32(hugeClaim, 0xfd2fb528);
  hugeClaim += "tiny";

  // A record "b" after a good "a", with the size field `size` and a frame of `data`.
  const auto framedAs = [&](std::uint32_t size, const std::string& data) {
    std::string out;
    test::putU32(out, 1);
    test::putRecord(out, a, Record::RawSized);
    test::putU32(out, size);
    const std::string frame = test::zstdFrame(data);
    test::putU32(out, static_cast<std::uint32_t>(frame.size()));
    return out + frame;
  };

  struct Case {
    const char* name;
    std::string stream;
    std::string message;  // empty: any message; a trailing '*' matches any rest
  };
  // The large sizes are chosen to reach the sliced path: 5 MiB declared with 8 MiB inside, and 6
  // MiB (6291456) declared with 5 MiB (5242880) inside. 0xF0000000 is 4026531840; its frame
  // decodes to four bytes, yet the message is about the limit, so the claim is refused before the
  // shortfall is noticed.
  const std::vector<Case> cases = {
      {"short stream", shortStream, "EOF"},
      {"length beyond the stream", hugeClaim, "EOF"},
      {"no flags", "", "EOF"},
      {"corrupt frame", corrupt, ""},
      {"hash mismatch", wrong, "Content hash mismatch for b"},
      // What a record declares bounds what is decoded, held whole or in slices.
      {"decodes beyond its size", framedAs(100, std::string(5000, 'x')), kZstdOverLimit},
      {"large record decodes beyond its size", framedAs(5u << 20, std::string(8u << 20, 'x')),
       kZstdOverLimit},
      {"large record decodes short of its size", framedAs(6u << 20, std::string(5u << 20, 'x')),
       "b: data ends after 5242880 of its 6291456 bytes"},
      {"file over the database's value limit", framedAs(0xF0000000u, "tiny"),
       "b: 4026531840 bytes is more than the content database stores in one file (*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    entries = {entryFor("a", a), entryFor("b", b)};
    auto err = ingest(c.stream, {0, 1});
    ASSERT_FALSE(err.ok());
    // The test for an empty message comes first because back() on an empty string is undefined.
    if (!c.message.empty() && c.message.back() == '*') {
      EXPECT_EQ(err.message().substr(0, c.message.size() - 1),
                c.message.substr(0, c.message.size() - 1));
    } else if (!c.message.empty()) {
      EXPECT_EQ(err.message(), c.message);
    }
    // A failed stream stays behind; it is never reused.
    EXPECT_TRUE(fs::exists(file));
  }
}

TEST(DownloadStreamToFile, CopiesAndHonoursCancel) {
  ServiceFixture f;
  const std::string data(200000, 'd');
  PieceSource src(data, 5000);
  const auto target = f.dir / "out.bin";
  // Copied in 40 reads of 5000 bytes, so the target must be put together from many pieces in
  // order.
  ASSERT_TRUE(downloadStreamToFile(f.svc->contentSite(), src, target, 0).ok());
  EXPECT_EQ(test::slurp(target), data);

  OperationScope op(f.svc->ops());
  f.svc->ops().cancel();
  // A fresh source is needed: the first one is at its end and would finish at once with nothing to
  // cancel.
  PieceSource again(data, 5000);
  EXPECT_EQ(downloadStreamToFile(f.svc->contentSite(), again, target, 0), errAborted());
}

}  // namespace
}  // namespace orvod
