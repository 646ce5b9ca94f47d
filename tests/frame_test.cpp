/*
 * Feeds chosen pieces to the library's write callback and reads the file back, to pin down which
 * bytes each stream mode stores. Stored() does the round trip: it opens the stream, passes each
 * piece on, closes the stream and only then reads, since buffered bytes may not reach the file
 * before the close. The last two tests cover a write that fails and a file that can't be opened.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frame/platform.h"
#include "frame/transfer.h"
#include "support/files.h"

namespace {

using zeltourl::platform::StreamMode;

// Writes the pieces one callback at a time, as libcurl delivers a reply.
std::string Stored(StreamMode mode, const std::vector<std::string>& pieces) {
  testing_support::TempDir dir;
  const std::string path = dir.File("stream");
  std::FILE* stream = zeltourl::platform::OpenWriteStream(path.c_str(), mode);
  EXPECT_NE(stream, nullptr);
  zeltourl::ResponseFile file{stream, mode};
  for (std::string piece : pieces) {
    // The count must be of bytes received, not stored: "a\nb" stores four bytes in text mode but
    // must return 3, or libcurl would abort the transfer.
    EXPECT_EQ(zeltourl::ResponseWriteCallback(piece.data(), 1, piece.size(), &file), piece.size());
  }
  EXPECT_EQ(std::fclose(stream), 0);
  return testing_support::ReadFile(path);
}

TEST(ResponseFileTest, TextModeStoresEachLineFeedAsCarriageReturnLineFeed) {
  struct Case {
    std::vector<std::string> pieces;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {{"a\nb"}, "a\r\nb"},
      {{"line\r\n"}, "line\r\r\n"},
      {{"\n\n"}, "\r\n\r\n"},
      {{"a\n", "\nb", "\n"}, "a\r\n\r\nb\r\n"},
      {{"no line end\r\x1a"}, "no line end\r\x1a"},
      {{std::string("\0\n\xff", 3)}, std::string("\0\r\n\xff", 4)},
      {{""}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Stored(StreamMode::kText, c.pieces), c.stored) << c.stored;
  }
}

TEST(ResponseFileTest, BinaryModeStoresEveryByteAsReceived) {
  const std::string bytes = testing_support::AllByteValues() + "\r\n\n\r";
  EXPECT_EQ(Stored(StreamMode::kBinary, {bytes, bytes}), bytes + bytes);
}

TEST(ResponseFileTest, AShortWriteReportsFewerItems) {
  std::FILE* full = zeltourl::platform::OpenWriteStream("/dev/full", StreamMode::kText);
  ASSERT_NE(full, nullptr);
  // Without a buffer the write to the full device fails inside the callback; with one it could go
  // unnoticed until fclose.
  std::setvbuf(full, nullptr, _IONBF, 0);
  zeltourl::ResponseFile file{full, StreamMode::kText};
  std::string data = "a\nb";
  EXPECT_LT(zeltourl::ResponseWriteCallback(data.data(), 1, data.size(), &file), data.size());
  std::fclose(full);
}

TEST(ResponseFileTest, AFileThatCannotBeCreatedGivesNoStream) {
  for (const StreamMode mode : {StreamMode::kBinary, StreamMode::kText}) {
    EXPECT_EQ(zeltourl::platform::OpenWriteStream("/nonexistent-folder/x", mode), nullptr);
  }
}

}  // namespace
