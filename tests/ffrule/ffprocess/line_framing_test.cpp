/*
 * Feeds a LineSplitter text cut at awkward places and checks which lines come out. Split collects
 * the lines of a list of chunks, and the table tests compare its result with the lines wanted,
 * first with the default limit and then with a limit of four bytes. The later tests drive the
 * splitter directly, to stop it after each line and to watch how much it holds. A line that has no
 * end yet stays in the splitter between calls, so Flush must follow the last chunk.
 */
#include "ffrule/ffprocess/line_framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ffrule::ffprocess {
namespace {

// Splits `chunks` fed one after another, then flushed.
std::vector<std::string> Split(const std::vector<std::string>& chunks,
                               size_t max_line = LineSplitter::kMaxLine) {
  LineSplitter s(max_line);
  std::vector<std::string> out;
  auto emit = [&](std::string_view line) { out.emplace_back(line); };
  for (const auto& c : chunks) s.Feed(c, emit);
  s.Flush(emit);
  return out;
}

TEST(LineSplitterTest, LineEnds) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  } cases[] = {
      {"line feeds", {"a\nb\n"}, {"a", "b"}},
      {"carriage return and line feed", {"a\r\nb"}, {"a", "b"}},
      {"a lone carriage return ends a status report",
       {"frame=1\rframe=2\r"},
       {"frame=1", "frame=2"}},
      {"empty lines are emitted", {"\n\nx\n"}, {"", "", "x"}},
      {"a last line without an end", {"tail"}, {"tail"}},
      {"a line over two chunks", {"ab", "cd\n"}, {"abcd"}},
      {"CR at a chunk's end and LF at the next's start are one end", {"a\r", "\nb\n"}, {"a", "b"}},
      {"CR at a chunk's end followed by text", {"a\r", "b\n"}, {"a", "b"}},
      {"many small chunks", {"x", "y", "\r", "\n", "z"}, {"xy", "z"}},
      {"every kind of end in one chunk, in turns",
       {"a\rbb\ncc\r\nd\n\re\r\rf"},
       {"a", "bb", "cc", "d", "", "e", "", "f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Split(c.chunks), c.want);
  }
}

TEST(LineSplitterTest, LongLinesAreCutIntoPiecesOfTheLimit) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  } cases[] = {
      {"one chunk", {"abcdefghij\n"}, {"abcd", "efgh", "ij"}},
      {"exactly the limit, then its end (an empty line follows)", {"abcd\n"}, {"abcd", ""}},
      {"a piece made of two chunks", {"ab", "cdef\n"}, {"abcd", "ef"}},
      {"no line end at all", {"abcdefghi"}, {"abcd", "efgh", "i"}},
  };
  // A piece goes out as soon as it is full, before its end is seen. With a limit of 4, "abcd\n"
  // gives "abcd", and the line feed then ends an empty rest, which gives "".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Split(c.chunks, 4), c.want);
  }
}

TEST(LineSplitterTest, StoppingAfterALineAndFeedingTheRestGivesTheSameLines) {
  const std::vector<std::string> chunks = {"a\r", "\nbb\rcc", "c\n\nd", "dd\r\ne"};
  // Here "cc" and "c" fill a piece of 3 across two chunks, so the line feed after them emits an
  // empty line, and so does the one after that.
  const std::vector<std::string> whole = Split(chunks, 3);
  // Stop after every line; each stop leaves the rest of the chunk to feed again.
  LineSplitter s(3);
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    std::string_view rest = c;
    while (!rest.empty()) {
      // A false answer from the callback stops the splitter after that line, and `used` tells how
      // much of `rest` it took. A chunk's tail without a line end makes no callback but still has
      // to be taken.
      size_t used = s.FeedUntil(rest, [&](std::string_view line) {
        out.emplace_back(line);
        return false;
      });
      // Without progress the loop would feed the same rest forever.
      ASSERT_GT(used, 0u);
      rest.remove_prefix(used);
    }
  }
  s.Flush([&](std::string_view line) { out.emplace_back(line); });
  EXPECT_EQ(out, whole);
}

TEST(LineSplitterTest, HoldsOnlyTheUnfinishedLine) {
  LineSplitter s;
  std::vector<std::string> out;
  auto emit = [&](std::string_view line) { out.emplace_back(line); };
  s.Feed("done\npart", emit);
  EXPECT_EQ(out, std::vector<std::string>{"done"});
  // The four bytes of "part" are waiting for their line end.
  EXPECT_EQ(s.Pending(), 4u);
  s.Flush(emit);
  EXPECT_EQ(s.Pending(), 0u);
  s.Flush(emit);  // nothing left: nothing emitted
  EXPECT_EQ(out, (std::vector<std::string>{"done", "part"}));
}

// A child writing one endless line: it is passed on in pieces of the longest
// size, and between them the splitter holds no more than the current piece;
// once the line ends, the room is given back.
TEST(LineSplitterTest, AnEndlessLineHoldsOnePieceAtMost) {
  LineSplitter s;
  size_t pieces = 0, longest = 0, held = 0;
  auto emit = [&](std::string_view line) {
    pieces++;
    longest = std::max(longest, line.size());
  };
  const std::string chunk(48 << 10, 'x');  // no divisor of the piece size
  for (int i = 0; i < 200; i++) {
    s.Feed(chunk, emit);
    // Taken after each chunk, so the maximum covers the state between calls and not the peak
    // inside one.
    held = std::max(held, s.Held());
  }
  // The division rounds down, since a last piece that is not full stays in the splitter.
  EXPECT_EQ(pieces, chunk.size() * 200 / LineSplitter::kMaxLine);
  EXPECT_EQ(longest, LineSplitter::kMaxLine);
  EXPECT_LE(held, 2 * LineSplitter::kMaxLine);
  s.Feed("end\n", emit);
  EXPECT_EQ(s.Pending(), 0u);
  // The bound is far above the few bytes of "end" because it limits the buffer kept for reuse, not
  // the text in it.
  EXPECT_LE(s.Held(), size_t{64} << 10);
}

}  // namespace
}  // namespace ffrule::ffprocess
