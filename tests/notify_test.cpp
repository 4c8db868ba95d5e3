// Linux only: the states for the service manager, kept while its socket
// takes nothing and sent in their order once it does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/posix/notify.h"

namespace {

// The test's socket: takes datagrams while open, into `sent`.
bool open = true;
std::vector<std::string> sent;

bool sendIfOpen(const char* text) {
  if (open) sent.push_back(text);
  return open;
}

enum Kind { kState, kStatus, kTick };

TEST(KeptStates, TheStatesGoInOrderOnceTheSocketTakesThem) {
  struct Step {
    bool open;  // the socket takes datagrams during this step
    Kind kind;
    const char* text;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> sent;
  };
  const char* reload1 = "RELOADING=1\nMONOTONIC_USEC=1";
  const char* reload2 = "RELOADING=1\nMONOTONIC_USEC=2";
  const Row rows[] = {
      {"an open socket: each at once",
       {{true, kStatus, "STATUS=a"}, {true, kState, "READY=1"}, {true, kState, "STOPPING=1"}},
       {"STATUS=a", "READY=1", "STOPPING=1"}},
      {"kept, then all at the tick",
       {{false, kState, "READY=1"},
        {false, kState, reload1},
        {false, kState, "READY=1"},
        {false, kState, "STOPPING=1"},
        {true, kTick, nullptr}},
       {"READY=1", reload1, "READY=1", "STOPPING=1"}},
      {"a later state never overtakes a kept one",
       {{false, kState, "READY=1"}, {true, kState, "STOPPING=1"}},
       {"READY=1", "STOPPING=1"}},
      {"a status is only the latest",
       {{false, kStatus, "STATUS=a"}, {false, kStatus, "STATUS=b"}, {true, kTick, nullptr}},
       {"STATUS=b"}},
      {"a status that went is not sent again",
       {{false, kStatus, "STATUS=a"}, {true, kStatus, "STATUS=b"}, {true, kTick, nullptr}},
       {"STATUS=b"}},
      {"a status comes after the kept states",
       {{false, kState, "READY=1"}, {false, kStatus, "STATUS=a"}, {true, kTick, nullptr}},
       {"READY=1", "STATUS=a"}},
      {"a new reload replaces a kept one and its READY",
       {{false, kState, "READY=1"},
        {false, kState, reload1},
        {false, kState, "READY=1"},
        {false, kState, reload2},
        {false, kState, "READY=1"},
        {false, kState, "STOPPING=1"},
        {true, kTick, nullptr}},
       {"READY=1", reload2, "READY=1", "STOPPING=1"}},
      {"a reload whose RELOADING went keeps its READY",
       {{true, kState, reload1},
        {false, kState, "READY=1"},
        {false, kState, reload2},
        {false, kState, "READY=1"},
        {false, kState, "STOPPING=1"},
        {true, kTick, nullptr}},
       {reload1, "READY=1", reload2, "READY=1", "STOPPING=1"}},
      {"a tick with nothing kept sends nothing", {{true, kTick, nullptr}}, {}},
  };
  for (const Row& row : rows) {
    KeptStates kept{};
    sent.clear();
    for (const Step& step : row.steps) {
      open = step.open;
      if (step.kind == kState) sendState(kept, step.text, sendIfOpen);
      if (step.kind == kStatus) sendStatus(kept, step.text, sendIfOpen);
      if (step.kind == kTick) {
        EXPECT_TRUE(sendKeptStates(kept, sendIfOpen)) << row.name;
      }
    }
    EXPECT_EQ(row.sent, sent) << row.name;
    EXPECT_EQ(0, kept.count) << row.name;
  }
}

TEST(KeptStates, ATickWhileTheSocketTakesNothingKeepsEverything) {
  KeptStates kept{};
  sent.clear();
  open = false;
  sendState(kept, "READY=1", sendIfOpen);
  sendStatus(kept, "STATUS=a", sendIfOpen);
  EXPECT_FALSE(sendKeptStates(kept, sendIfOpen));
  EXPECT_EQ(1, kept.count);
  EXPECT_EQ(std::string("STATUS=a"), kept.status);
  open = true;
  EXPECT_TRUE(sendKeptStates(kept, sendIfOpen));
  EXPECT_EQ((std::vector<std::string>{"READY=1", "STATUS=a"}), sent);
}

}  // namespace
