/*
 * Exercises the in-memory message file through the interface that NewBytesReaderWriter returns.
 * The cases follow the one position that reading, writing and seeking share, so within a test each
 * step starts where the previous one ended.
 */
#include "internal/common/helpers/bytes_rw.h"

#include <gtest/gtest.h>

#include <limits>

using namespace orvo::common;
using namespace orvo::common::helpers;

namespace {
// Returns only the bytes actually read, so a short read shows as a shorter string. The error is
// handed out only to callers that ask for it.
std::string ReadInto(rawmessage::MessageReaderWriter& rw, size_t size, orvo::Error* err = nullptr) {
  std::string buf(size, '\0');
  auto r = rw.Read(buf);
  if (err) *err = r.err;
  return buf.substr(0, r.n);
}
}  // namespace

TEST(BytesReaderWriter, WriteThenReadFromTheStart) {
  auto rw = NewBytesReaderWriter();
  EXPECT_EQ(rw->Write("abc").n, 3u);
  EXPECT_EQ(rw->Write("defg").n, 4u);
  EXPECT_EQ(*rw->Size(), 7);
  orvo::Error err;
  EXPECT_EQ(ReadInto(*rw, 5, &err), "");  // the position is at the end after writing
  EXPECT_EQ(err, rawmessage::ErrEOF);
  EXPECT_FALSE(rw->ReOpen());
  EXPECT_EQ(ReadInto(*rw, 5, &err), "abcde");
  EXPECT_FALSE(err);
  // Two bytes are left for a buffer of five: the read is short but not an error, and only the next
  // call reports the end.
  EXPECT_EQ(ReadInto(*rw, 5, &err), "fg");
  EXPECT_FALSE(err);
  EXPECT_EQ(ReadInto(*rw, 5, &err), "");
  EXPECT_EQ(err, rawmessage::ErrEOF);
}

TEST(BytesReaderWriter, ReadAllIsTheWholeContent) {
  auto rw = NewBytesReaderWriter("Subject: x\r\n\r\nbody");
  EXPECT_EQ(ReadInto(*rw, 4), "Subj");
  EXPECT_EQ(*rw->ReadAll(), "Subject: x\r\n\r\nbody");
  orvo::Error err;
  EXPECT_EQ(ReadInto(*rw, 4, &err), "");
  EXPECT_EQ(err, rawmessage::ErrEOF);
  // It parses like any stream of the MIME layer.
  ASSERT_FALSE(rw->ReOpen());
  // The reader pulls from the shared position, which ReadAll left at the end; without the ReOpen
  // above it would find nothing.
  rawmessage::BufReader br(rw);
  std::string line;
  EXPECT_FALSE(br.ReadLine(line));
  EXPECT_EQ(line, "Subject: x\r\n");
}

TEST(BytesReaderWriter, Seek) {
  auto rw = NewBytesReaderWriter("0123456789");
  struct Case {
    std::int64_t off;
    int whence;
    std::int64_t want;
    std::string err;
  };
  // The cases form a chain on one object. The second moves 2 on from 3 to reach 5; after the
  // fourth the position is 15. For failing cases want is not compared: that they leave 15
  // untouched shows in the next relative case, where -16 gives -1 and is refused.
  std::vector<Case> cases = {
      {3, 0, 3, ""},
      {2, 1, 5, ""},
      {-1, 2, 9, ""},
      {5, 2, 15, ""},  // beyond the end
      {-1, 0, 15, "bytesReaderWriter.Seek: negative position"},
      {-16, 1, 15, "bytesReaderWriter.Seek: negative position"},
      {std::numeric_limits<std::int64_t>::max(), 1, 15,
       "bytesReaderWriter.Seek: negative position"},
      {2, 3, 15, "bytesReaderWriter.Seek: invalid whence"},
      {0, -1, 15, "bytesReaderWriter.Seek: invalid whence"},
      {-2, 2, 8, ""},
  };
  for (const auto& c : cases) {
    auto r = rw->Seek(c.off, c.whence);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.off << "/" << c.whence;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.off << "/" << c.whence;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // The last case left the position at 8, two bytes before the end.
  EXPECT_EQ(ReadInto(*rw, 10), "89");
  ASSERT_TRUE(rw->Seek(20, 0));  // past the end is allowed
  orvo::Error err;
  EXPECT_EQ(ReadInto(*rw, 1, &err), "");
  EXPECT_EQ(err, rawmessage::ErrEOF);
}

TEST(BytesReaderWriter, FlagsParamsAndClose) {
  auto rw = NewBytesReaderWriter("data");
  EXPECT_TRUE(rw->GetFlags().empty());
  EXPECT_TRUE(rw->Params().empty());
  rw->SetFlags({"\\Seen", "\\Flagged"});
  EXPECT_EQ(rw->GetFlags(), (std::vector<std::string>{"\\Seen", "\\Flagged"}));
  EXPECT_EQ(rw->FileName(), "");
  EXPECT_EQ(rw->Name(), "");
  EXPECT_FALSE(rw->Sync());
  // Closing empties the content but leaves the object usable: size and content are then empty, and
  // Destroy still succeeds afterwards.
  EXPECT_FALSE(rw->Close());
  EXPECT_EQ(*rw->Size(), 0);
  EXPECT_EQ(*rw->ReadAll(), "");
  EXPECT_FALSE(rw->Destroy());
}
