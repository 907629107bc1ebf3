// Tests of the project files' layouts: snapshot, point list and its notes, stamps.
#include <gtest/gtest.h>

#include "ProjectFiles.h"

using namespace backup;

namespace {

SnapRecord Rec(const char16_t* stamp, uint64_t stored, uint64_t original, const char16_t* name) {
  SnapRecord r;
  r.stamp = stamp;
  r.storedSize = stored;
  r.originalSize = original;
  r.name = name;
  return r;
}

void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace

TEST(SnapshotFile, LayoutAndRoundTrip) {
  std::vector<SnapRecord> in = {Rec(u"20090102030405", 7, 9, u"docs\\a.txt"), Rec(u"00000000000000", 0, 0, u"docs\\"),
                                Rec(u"20090102030405", 0, 0, u"\u4e2d.txt")};
  Bytes b = EncodeSnapshot(in);
  // Header "PANS", 16, 1, 0, count; first record "CERF" with 54 + 2 * 11.
  ASSERT_GE(b.size(), 16u + 76u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "PANS");
  EXPECT_EQ(b[4], 16);
  EXPECT_EQ(b[8], 1);
  EXPECT_EQ(b[12], 3);
  EXPECT_EQ(std::string(b.begin() + 16, b.begin() + 20), "CERF");
  EXPECT_EQ(b[20], 54 + 2 * 11);
  EXPECT_EQ(b[24], 9) << "original size at 8";
  EXPECT_EQ(b[32], 7) << "stored size at 16";
  EXPECT_EQ(b[40], '2');
  EXPECT_EQ(b[40 + 28], 0) << "stamp ends in a zero unit";
  std::vector<SnapRecord> out;
  ASSERT_TRUE(DecodeSnapshot(b, &out));
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].name, in[i].name);
    EXPECT_EQ(out[i].stamp, in[i].stamp);
    EXPECT_EQ(out[i].storedSize, in[i].storedSize);
    EXPECT_EQ(out[i].originalSize, in[i].originalSize);
  }
  EXPECT_TRUE(out[1].IsFolder());
  // The same records by reference, a folder's name without its backslash.
  std::vector<SnapRecordRef> refs;
  for (const SnapRecord& r : in) {
    SnapRecordRef ref{r.stamp, r.storedSize, r.originalSize, r.name, r.IsFolder()};
    if (ref.folder) ref.name.remove_suffix(1);
    refs.push_back(ref);
  }
  EXPECT_EQ(EncodeSnapshot(refs), b);
  // And a piece at a time: the header, then each record.
  Bytes pieces;
  AppendSnapshotHeader(uint32_t(refs.size()), &pieces);
  for (const SnapRecordRef& r : refs) {
    const size_t before = pieces.size();
    AppendSnapshotRecord(r, &pieces);
    EXPECT_EQ(pieces.size() - before, SnapshotRecordBytes(r));
  }
  EXPECT_EQ(pieces, b);
  // Decoded a record at a time, as the records read whole.
  size_t told = 0;
  ASSERT_TRUE(DecodeSnapshot(b, [&](const SnapRecordRef& r) {
    ASSERT_LT(told, in.size());
    EXPECT_EQ(r.name, in[told].name);
    EXPECT_EQ(r.stamp, in[told].stamp);
    EXPECT_EQ(r.originalSize, in[told].originalSize);
    ++told;
  }));
  EXPECT_EQ(told, in.size());
}

TEST(SnapshotFile, MalformedInput) {
  std::vector<SnapRecord> two = {Rec(u"20090102030405", 1, 1, u"a"), Rec(u"20090102030405", 1, 1, u"b")};
  Bytes good = EncodeSnapshot(two);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
    bool loads;
    size_t records;
  } cases[] = {
      {"fewer records than counted", [](Bytes& b) { b[12] = 3; }, false, 0},
      {"more records than counted", [](Bytes& b) { b[12] = 1; }, true, 1},
      {"record length below 56", [](Bytes& b) { Put32(b, 20, 55); }, false, 0},
      {"odd name length", [](Bytes& b) { Put32(b, 20, 57); }, false, 0},
      {"bad record magic", [](Bytes& b) { b[16] = 'X'; }, false, 0},
      {"bad header length", [](Bytes& b) { b[4] = 17; }, false, 0},
      {"short header", [](Bytes& b) { b.resize(10); }, false, 0},
      {"cut record", [](Bytes& b) { b.resize(b.size() - 1); }, false, 0},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.edit(b);
    std::vector<SnapRecord> out;
    EXPECT_EQ(DecodeSnapshot(b, &out), c.loads) << c.what;
    if (c.loads) {
      EXPECT_EQ(out.size(), c.records) << c.what;
    }
  }
}

TEST(PointListFile, LinesAndNotes) {
  std::vector<PointLine> in = {{"20090102030405", 3, EscapeNote("one\r\ntwo\nthree")}, {"20090102030406", 0, ""}};
  std::string text = EncodePointList(in);
  EXPECT_EQ(text,
            "20090102030405"
            "0000000000000003"
            "one\\ntwo\\nthree\r\n"
            "20090102030406"
            "0000000000000000"
            "\r\n");
  std::vector<PointLine> out;
  ASSERT_TRUE(DecodePointList(text, &out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].volumeCount, 3u);
  EXPECT_EQ(out[0].note, "one\\ntwo\\nthree");
  EXPECT_EQ(out[1].note, "");
  EXPECT_TRUE(DecodePointList("", &out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(DecodePointList("2009010203\r\n", &out)) << "short line";
  EXPECT_FALSE(DecodePointList("2009010203040x0000000000000003\r\n", &out)) << "stamp not digits";
}

TEST(PointListFile, LongNotesAreCutWhole) {
  EXPECT_EQ(EscapeNote(std::string(120, 'a')).size(), kMaxNoteBytes);
  // 97 bytes then an escape: the escape does not fit and is dropped whole.
  std::string n = EscapeNote(std::string(97, 'a') + "\n");
  EXPECT_EQ(n, std::string(97, 'a'));
  // A double-byte GBK character is never cut in half.
  std::string gbk = std::string(97, 'a') + "\xD6\xD0";
  EXPECT_EQ(EscapeNote(gbk), std::string(97, 'a'));
}

// Any note is stored on one line and reads back as escaped, also when a
// byte that could begin a double-byte character stands before a line break.
TEST(PointListFile, EveryNoteStaysOnItsLine) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"caf\xe9\nnext", "caf\xe9\\nnext"},
      {"\xe9\r\n\xd6\xd0", "\xe9\\n\xd6\xd0"},
      {"\xfe\r", "\xfe\\n"},
      {"end\x81", "end\x81"},
      {"\xd6\x7f", "\xd6\x7f"},
  };
  uint32_t x = 7;
  for (int n = 0; n < 200; ++n) {
    std::string random;
    for (int i = 0; i < 1 + n % 120; ++i) {
      x = x * 1103515245 + 12345;
      char c = char(x >> 24);
      random += c ? c : '\n';
    }
    cases.push_back({random, ""});
  }
  for (const auto& [note, expected] : cases) {
    std::string stored = EscapeNote(note);
    if (!expected.empty()) {
      EXPECT_EQ(stored, expected);
    }
    EXPECT_LE(stored.size(), kMaxNoteBytes);
    std::vector<PointLine> out;
    ASSERT_TRUE(DecodePointList(EncodePointList({{"20090102030405", 1, stored}, {"20090102030406", 2, "x"}}), &out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].note, stored);
    EXPECT_EQ(out[1].volumeCount, 2u);
  }
}

TEST(Stamps, FormatParseAndCompare) {
  SYSTEMTIME t{};
  t.wYear = 2009;
  t.wMonth = 1;
  t.wDay = 2;
  t.wHour = 3;
  t.wMinute = 4;
  t.wSecond = 5;
  t.wMilliseconds = 999;
  EXPECT_EQ(MakeStamp(t), "20090102030405");
  SYSTEMTIME p;
  ASSERT_TRUE(ParseStamp("20090102030405", &p));
  EXPECT_EQ(CompareToSecond(p, t), 0) << "milliseconds are ignored";
  p.wSecond = 6;
  EXPECT_GT(CompareToSecond(p, t), 0);
  EXPECT_FALSE(ParseStamp("2009010203040", &p));
  EXPECT_TRUE(CheckVersion(EncodeVersion()));
  EXPECT_EQ(EncodeVersion().size(), 14u);
}
