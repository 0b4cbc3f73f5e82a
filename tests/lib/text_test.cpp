// The shared text helpers, on the inputs where GLib's relatives would answer otherwise.
#include <gtest/gtest.h>

#include <string>

#include "lib/text.hpp"

namespace tarnwick::text {
namespace {

using namespace std::string_literals;

TEST(TextTest, LowerCasingChangesAsciiLettersOnly) {
  EXPECT_EQ(ascii_lowercase("Content-TYPE"), "content-type");
  // Bytes past a NUL and beyond ASCII are kept as they are.
  EXPECT_EQ(ascii_lowercase("A\0B\xC3\x89"s), "a\0b\xC3\x89"s);
  EXPECT_EQ(ascii_lower('@'), '@');
  EXPECT_EQ(ascii_lower('['), '[');
}

TEST(TextTest, TrimmingTakesTheGivenBytesOffBothEnds) {
  EXPECT_EQ(trim(" \t a b \t", " \t"), "a b");
  EXPECT_EQ(trim("\r\n", " \t"), "\r\n");
  EXPECT_EQ(trim(" \t ", " \t"), "");
  EXPECT_EQ(trim("", " "), "");
}

TEST(TextTest, PercentDecodingKeepsWhatIsNotAnEscape) {
  EXPECT_EQ(percent_decode("a%20b%2F%2f"), "a b//");
  EXPECT_EQ(percent_decode("%00"), "\0"s);
  EXPECT_EQ(percent_decode("%zz%4%"), "%zz%4%");
  EXPECT_EQ(percent_decode("%%41"), "%A");
  EXPECT_EQ(hex_value('f'), 15);
  EXPECT_EQ(hex_value('G'), -1);
}

TEST(TextTest, Utf8SequencesAndWhatReplacesTheBadOnes) {
  EXPECT_TRUE(is_utf8("plain \0 text \xC3\xA9 \xF0\x9F\x98\x80"s));
  for (const std::string& bad : {"\xC0\xAF"s, "\xED\xA0\x80"s, "\xF4\x90\x80\x80"s, "ab\xC3"s, "\xFF"s}) {
    EXPECT_FALSE(is_utf8(bad)) << bad;
  }
  const Utf8Sequence cut = utf8_sequence("\xE2\x82");
  EXPECT_FALSE(cut.valid);
  EXPECT_TRUE(cut.cut_short);
  EXPECT_EQ(cut.length, 2u);
  const Utf8Sequence wrong = utf8_sequence(
      "\xE2\x82"
      "A");
  EXPECT_FALSE(wrong.cut_short);
  EXPECT_EQ(wrong.length, 2u);
  // One U+FFFD for each longest bad start, not one for each byte.
  EXPECT_EQ(utf8_lossy("\xE2\x82"
                       "A\xFF\xF0\x9F\x98"),
            "\xEF\xBF\xBD"
            "A\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tarnwick::text
