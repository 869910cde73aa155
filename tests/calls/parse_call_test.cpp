/*
 * Checks how ParseCall turns a parameter list and an origin into an empty reply, a content error
 * line, a call to one of two handlers, or a BadConversion exception. The fixture's Parse supplies
 * both handlers, which store their arguments in seen and return "loaded" or "dispatched", so a
 * test reads the route from the reply and the arguments from seen.
 */
#include <gtest/gtest.h>

#include "calls/parse_call.h"
#include "support/text.h"

namespace ostral {
namespace {

struct Recorded {
  std::string initDll;
  std::string token;
  CallSlots slots;
  std::string origin;
};

class ParseCallTest : public testing::Test {
protected:
  CallReply Parse(const CallParams &params, const std::string &origin = "https://bank.example") {
    return ParseCall(
        params, origin,
        CallHandlers{[this](std::string_view value, const std::string &from) {
                       seen.initDll = value, seen.origin = from;
                       return CallReply("loaded");
                     },
                     [this](std::string_view token, const CallSlots &slots, const std::string &from) {
                       seen.token = token, seen.slots = slots, seen.origin = from;
                       return CallReply("dispatched");
                     }});
  }
  // Not cleared between two Parse calls in one test: a field the chosen handler does not write
  // keeps its earlier value.
  Recorded seen;
};

TEST_F(ParseCallTest, NoParametersGiveAnEmptyReply) {
  EXPECT_EQ(Parse({}), "");
}

TEST_F(ParseCallTest, NeitherModuleNorTokenIsAContentError) {
  EXPECT_EQ(Parse({{"x", "1"}}), "||-1||CGI內容錯誤||");
}

TEST_F(ParseCallTest, InitDllWinsOverTokenAndTakesTheFirstValue) {
  // DLLToken stands first in the list, so the choice cannot depend on the order of the parameters.
  EXPECT_EQ(Parse({{"DLLToken", "5"}, {"InitDLL", "ZELCCapiATL.dll"}, {"InitDLL", "other"}}, "null"),
            "loaded");
  EXPECT_EQ(seen.initDll, "ZELCCapiATL.dll");
  EXPECT_EQ(seen.origin, "null");
  EXPECT_TRUE(seen.token.empty());
}

TEST_F(ParseCallTest, FillsTheTenSlots) {
  EXPECT_EQ(Parse({{"DLLToken", " 42x"},
                   {"ExecMethod", "SignPkcs7"},
                   {"Param1", "中文字"},
                   {"Param3", "first"},
                   {"Param3", "last"},
                   {"Param9", "nine"},
                   {"param1", "ignored"},
                   {"Param10", "ignored"}}),
            "dispatched");
  EXPECT_EQ(seen.token, " 42x");
  EXPECT_EQ(seen.origin, "https://bank.example");
  // Index 0 is ExecMethod and index n is Param n, up to 9. Param3 came twice and the later value
  // stays; names differ by case, so param1 leaves slot 1 alone.
  const CallSlots expected{u"SignPkcs7", u"中文字", u"", u"last", u"", u"", u"", u"", u"", u"nine"};
  EXPECT_EQ(seen.slots, expected);
}

TEST_F(ParseCallTest, ATokenSentTwiceCountsWithItsLastValue) {
  EXPECT_EQ(Parse({{"DLLToken", "11"}, {"ExecMethod", "GetErrorCode"}, {"DLLToken", "22"}}), "dispatched");
  EXPECT_EQ(seen.token, "22");
  EXPECT_EQ(Parse({{"ExecMethod", "x"}, {"DLLToken", "7"}, {"EyeD", "y"}, {"DLLTokens", "8"}}), "dispatched");
  EXPECT_EQ(seen.token, "7");
}

TEST_F(ParseCallTest, WithoutExecMethodTheTokenTextIsTheFunctionName) {
  Parse({{"DLLToken", "77"}, {"Param2", "b"}});
  EXPECT_EQ(seen.slots[0], u"77");
  EXPECT_EQ(seen.slots[2], u"b");
}

TEST_F(ParseCallTest, AValueThatIsNotUtf8IsABadConversion) {
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. The next call shows
  // that the same bytes do no harm under a name that fills no slot.
  EXPECT_THROW(Parse({{"DLLToken", "1"}, {"Param1", "\xC3\x28"}}), BadConversion);
  EXPECT_EQ(Parse({{"DLLToken", "1"}, {"Other", "\xC3\x28"}}), "dispatched");
}

} // namespace
} // namespace ostral
