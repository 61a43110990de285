// The command table and the two pure steps of dispatch: finding "AT+" in a
// line and choosing the row for the text after it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/user-serial.h"

namespace {

struct PrefixCase {
  std::string line;
  int offset;  // position of the text after "AT+", -1 for none
};

const PrefixCase kPrefixCases[] = {
    {"AT+CSQ", 3},
    {"at+csq", 3},
    {"xxAT+CSQ?", 5},
    {"\nAT+CGMI", 4},
    {"aT+x", 3},
    {"AT", -1},
    {"AT+", 3},
    {"A T+CSQ", -1},
    {"ATAT+CSQ", 5},
    {"", -1},
    {"AT-CSQ", -1},
    {"AAT+CSQ", 4},
    {std::string("\0\xff"
                 "AT+C",
                 6),
     5},  // noise with a NUL before the command
    {std::string("A\0T+C", 5), -1},
};

TEST(AtPrefix, FindsTheFirstAtPlusInAnyCase) {
  for (const PrefixCase& c : kPrefixCases) {
    const char* p = userSerialFindAtPrefix(c.line.data(), static_cast<uint32_t>(c.line.size()));
    if (c.offset < 0) {
      EXPECT_EQ(p, nullptr) << '"' << c.line << '"';
    } else {
      ASSERT_NE(p, nullptr) << '"' << c.line << '"';
      EXPECT_EQ(p - c.line.data(), c.offset) << '"' << c.line << '"';
    }
  }
}

struct RowCase {
  const char* text;  // the text after "AT+"
  int row;
};

constexpr RowCase kRowCases[] = {
    {"CGMI", 0},       {"cgmi", 0},
    {"CGMI?", 0},      {"CGMIX", 0},
    {"CSQ", 4},        {"csq?", 4},
    {"CSum", 39},      {"csum", 39},
    {"CSUM", 39},      {"APNT", 38},
    {"apnt=1", 38},    {"APNTCFG", 37},
    {"APNTCFG=x", 37}, {"APNTGS", 36},
    {"APNTUK", 34},    {"APNTWK", 35},
    {"IMTMTRING", 15}, {"IMTMTS", 14},
    {"IMTMOS", 13},    {"IMTRJ", 25},
    {"IMTRT", 16},     {"IMTWT=300,hello", 11},
    {"CGCV", 30},      {"CIRV", 31},
    {"FOO", -1},       {"", -1},
    {"CS", -1},        {"CG", -1},
    {"CGM", -1},       {" CGMI", -1},
};

TEST(AtDispatch, MatchesTheFirstRowWhoseNameBeginsTheText) {
  for (const RowCase& c : kRowCases) {
    EXPECT_EQ(userSerialMatchRow(c.text), c.row) << '"' << c.text << '"';
  }
}

TEST(AtTable, EveryRowIsReachableByItsOwnName) {
  // A row hidden behind an earlier row whose name is a prefix of its own
  // could never be reached; its id and length must match its place and name.
  ASSERT_EQ(kAtCmdCount, 40u);
  for (size_t i = 0; i < kAtCmdCount; ++i) {
    const AtCmd& row = atCmds[i];
    EXPECT_EQ(row.id, i);
    EXPECT_EQ(row.len, std::strlen(row.name)) << row.name;
    EXPECT_EQ(userSerialMatchRow(row.name), static_cast<int>(i)) << row.name;
    std::string lower(row.name);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(userSerialMatchRow(lower.c_str()), static_cast<int>(i)) << lower;
  }
}

TEST(AtTable, OnlyTheRingNameHasNoHandlerAndRowsShareOnlyTheReadHandler) {
  for (size_t i = 0; i < kAtCmdCount; ++i) {
    if (i == 15) {
      EXPECT_EQ(atCmds[i].handler, nullptr);
    } else {
      EXPECT_NE(atCmds[i].handler, nullptr) << atCmds[i].name;
    }
  }
  EXPECT_EQ(atCmds[25].handler, atCmds[16].handler);  // IMTRJ reads as IMTRT
}

}  // namespace
