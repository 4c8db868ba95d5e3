#include <gtest/gtest.h>

#include <string>

#include "relay/allow_list.h"

namespace {

// Each list is read, then every probe address is asked about.
struct AdmitRow {
  const char* list;
  const char* admitted[4];
  const char* refused[4];
};

const AdmitRow kAdmitRows[] = {
    {"", {"127.0.0.1", "203.0.113.7", "0.0.0.0", "garbage"}, {}},
    {"  \t ", {"127.0.0.1", "10.1.2.3"}, {}},
    {"203.0.113.7", {"203.0.113.7"}, {"203.0.113.6", "203.0.113.70", "127.0.0.1", ""}},
    {"192.168.0.0/16,203.0.113.7",
     {"192.168.0.1", "192.168.255.255", "203.0.113.7"},
     {"192.169.0.1", "192.167.255.255", "203.0.113.8"}},
    {" 192.168.0.0/16 ,\t203.0.113.7 ", {"192.168.10.20", "203.0.113.7"}, {"10.0.0.1"}},
    {"10.0.0.0/8,", {"10.255.0.1"}, {"11.0.0.0"}},
    {",,127.0.0.0/8,,", {"127.0.0.1", "127.255.255.254"}, {"128.0.0.1"}},
    {"0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"not an address"}},
    {"192.168.1.77/24", {"192.168.1.1", "192.168.1.254"}, {"192.168.2.77"}},
    {"198.51.100.9/32", {"198.51.100.9"}, {"198.51.100.8"}},
    {"172.16.0.0/12", {"172.31.255.255", "172.16.0.0"}, {"172.32.0.0", "172.15.255.255"}},
    {"001.002.003.004", {"1.2.3.4"}, {"1.2.3.5"}},
};

TEST(AllowList, AdmitsExactlyTheListedAddressesAndRanges) {
  for (const AdmitRow& row : kAdmitRows) {
    AllowList list;
    char bad[kAllowBadEntrySize] = "x";
    ASSERT_EQ(0, parseAllowList(row.list, list, bad)) << row.list << ": " << bad;
    EXPECT_STREQ("", bad) << row.list;
    for (const char* peer : row.admitted) {
      if (peer == nullptr) continue;
      EXPECT_TRUE(allowListAdmits(list, peer)) << row.list << " / " << peer;
    }
    for (const char* peer : row.refused) {
      if (peer == nullptr) continue;
      EXPECT_FALSE(allowListAdmits(list, peer)) << row.list << " / " << peer;
    }
  }
}

struct MalformedRow {
  const char* list;
  const char* named;  // the entry the message names
};

const MalformedRow kMalformedRows[] = {
    {"192.168.0.0/33", "192.168.0.0/33"},
    {"10.0.0.1, 300.1.1.1", "300.1.1.1"},
    {"10.0.0", "10.0.0"},
    {"10.0.0.1.2", "10.0.0.1.2"},
    {"10.0.0.1/", "10.0.0.1/"},
    {"10.0.0.1/8/8", "10.0.0.1/8/8"},
    {"/8", "/8"},
    {"10.0.0.1/-1", "10.0.0.1/-1"},
    {"10.0.0.1/0032", "10.0.0.1/0032"},
    {"10.0.0.1 /8", "10.0.0.1 /8"},
    {"10.0.0.1; 10.0.0.2", "10.0.0.1; 10.0.0.2"},
    {"10.0.0.1 10.0.0.2", "10.0.0.1 10.0.0.2"},
    {"1234.0.0.1", "1234.0.0.1"},
    {"10..0.1", "10..0.1"},
    {"+10.0.0.1", "+10.0.0.1"},
    {"localhost", "localhost"},
    {"::1", "::1"},
    {"0x7f.0.0.1", "0x7f.0.0.1"},
    {"127.0.0.1,例え", "例え"},
    {",", ","},
    {" , ,", ", ,"},
};

TEST(AllowList, AMalformedEntryIsNamedAndLetsNobodyIn) {
  for (const MalformedRow& row : kMalformedRows) {
    AllowList list;
    char bad[kAllowBadEntrySize] = "";
    EXPECT_EQ(1, parseAllowList(row.list, list, bad)) << row.list;
    EXPECT_STREQ(row.named, bad) << row.list;
    EXPECT_EQ(0u, list.ranges.size()) << row.list;
  }
}

TEST(AllowList, ALongEntryIsNamedCutOnACharacterBoundary) {
  std::string entry = "10.0.0.1";
  while (entry.size() < 100) entry += "あ";
  AllowList list;
  char bad[kAllowBadEntrySize];
  EXPECT_EQ(1, parseAllowList(entry.c_str(), list, bad));
  EXPECT_EQ(entry.substr(0, 8 + 2 * ((kAllowBadEntrySize - 1 - 8) / 2)), bad);
}

// A text that fills what was read of it may have been cut in the middle of
// its last entry ("10.0.0.12" read as "10.0.0.1"), or just after a comma, with
// entries missing after it: the list is refused, naming its last entry. (A
// small limit here; the settings give kAllowTextLimit.)
TEST(AllowList, ATextThatFillsWhatWasReadIsRefused) {
  const int kLimit = 1024;
  std::string full;
  while (full.size() + 10 + 8 <= kLimit - 1) full += "10.0.0.12,";
  std::string shorter = full + "10.0.0.1";
  std::string afterComma = full;
  while (full.size() + 8 < kLimit - 1) full += ' ';
  full += "10.0.0.1";
  ASSERT_EQ(static_cast<size_t>(kLimit - 1), full.size());
  afterComma += std::string(kLimit - 1 - afterComma.size() - 11, ' ') + "10.0.0.13, ";
  ASSERT_EQ(static_cast<size_t>(kLimit - 1), afterComma.size());
  AllowList list;
  char bad[kAllowBadEntrySize];
  EXPECT_EQ(1, parseAllowList(full.c_str(), list, bad, kLimit));
  EXPECT_STREQ("10.0.0.1", bad);
  EXPECT_EQ(0u, list.ranges.size());
  EXPECT_EQ(1, parseAllowList(afterComma.c_str(), list, bad, kLimit)) << "cut after a comma";
  EXPECT_STREQ("10.0.0.13", bad);
  EXPECT_EQ(0, parseAllowList(full.c_str(), list, bad)) << "under the settings' own limit: " << bad;
  EXPECT_EQ(0, parseAllowList(shorter.c_str(), list, bad, kLimit)) << bad;
  EXPECT_TRUE(allowListAdmits(list, "10.0.0.1"));
  EXPECT_TRUE(allowListAdmits(list, "10.0.0.12"));
  EXPECT_FALSE(allowListAdmits(list, "10.0.0.2"));
}

// However many: a list of many kibibytes is read to its end.
TEST(AllowList, AsManyEntriesAsTheTextHoldsAreKept) {
  std::string text;
  int count = 0;
  while (text.size() < 20000) {
    text += "1.2.3." + std::to_string(count % 10) + ",";
    ++count;
  }
  text += "9.9.9.9";
  AllowList list;
  char bad[kAllowBadEntrySize];
  ASSERT_EQ(0, parseAllowList(text.c_str(), list, bad)) << bad;
  EXPECT_EQ(static_cast<size_t>(count + 1), list.ranges.size());
  EXPECT_TRUE(allowListAdmits(list, "9.9.9.9"));
  EXPECT_TRUE(allowListAdmits(list, "1.2.3.7"));
}

TEST(AllowList, AddressesAreReadStrictly) {
  struct Row {
    const char* text;
    int result;
    uint32_t address;
  };
  const Row rows[] = {
      {"0.0.0.0", 0, 0u},          {"255.255.255.255", 0, 0xFFFFFFFFu},
      {"192.168.1.2", 0, 0xC0A80102u}, {"192.168.1.256", 1, 0u},
      {"192.168.1", 1, 0u},        {"192.168.1.2.", 1, 0u},
      {".192.168.1.2", 1, 0u},     {"", 1, 0u},
      {"1.2.3.4 ", 1, 0u},         {"1.2.3.0004", 1, 0u},
  };
  for (const Row& row : rows) {
    uint32_t address = 0;
    EXPECT_EQ(row.result, parseIPv4(row.text, static_cast<int>(std::string(row.text).size()),
                                    &address))
        << row.text;
    if (row.result == 0) {
      EXPECT_EQ(row.address, address) << row.text;
    }
  }
}

// The one text the start's box, a reload's reason and the settings check
// give for a list that cannot be read: the relay's own, naming the entry.
TEST(AllowList, ReadingItNamesTheEntryAtFault) {
  struct Row {
    const char* text;
    int result;
    const char* fault;  // nullptr: none written
  };
  const Row rows[] = {
      {"192.168.0.0/16, 203.0.113.7", 0, nullptr},
      {"", 0, nullptr},
      {"10.0.0.1, 10.0.0.300", 1, "allowの指定が正しくありません(10.0.0.300)"},
      {" 10.0.0.0/33 ", 1, "allowの指定が正しくありません(10.0.0.0/33)"},
  };
  for (const Row& row : rows) {
    AllowList list;
    char fault[kAllowFaultSize] = "untouched";
    EXPECT_EQ(row.result, readAllowList(row.text, list, fault)) << row.text;
    if (row.fault == nullptr) {
      EXPECT_STREQ("untouched", fault) << row.text;
      continue;
    }
    EXPECT_STREQ(row.fault, fault) << row.text;
    EXPECT_TRUE(list.ranges.empty()) << row.text;
  }
}

}  // namespace
