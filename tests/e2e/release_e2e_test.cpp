// The Windows release as a player uses it: the zip unpacked into an empty
// folder (KESTRO_E2E_RELEASE_DIR, prepared by the package check), the program
// started from there under Wine with no settings file, one tool served, and
// the tray menu's kind of close.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "e2e/log_lines.h"
#include "e2e/relay_process.h"
#include "test_files.h"

namespace {

TEST(ReleaseZip, RunsFromTheUnpackedFolderAndKeepsItsFilesThere) {
  const char* folder = std::getenv("KESTRO_E2E_RELEASE_DIR");
  if (folder == nullptr || !programUnderTest().wine)
    GTEST_SKIP() << "KESTRO_E2E_RELEASE_DIR is not set: the package check sets it under Wine";
  const std::string dir = folder;
  const std::string settings = dir + "/kestro.ini";
  ASSERT_FALSE(fileExists(settings)) << "the folder must be freshly unpacked";
  ASSERT_FALSE(fileExists(dir + "/kestro.log")) << "the folder must be freshly unpacked";

  // Started as Explorer starts it: from its own folder, without arguments.
  ASSERT_TRUE(waitUntilPortFree(5963)) << "another program holds the default port 5963";
  RelayProcess relay({dir + "/kestro.exe", {}, settings, dir}, "");
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();

  // A first run listens on the default port.
  TestClient client;
  ASSERT_TRUE(client.connectTo(5963));
  ASSERT_TRUE(client.sendBytes("RO-GPS" + kRecord + "\x02"));
  std::string received;
  for (int i = 0; i < 5 && received != kMessage; ++i) received = client.receiveRoGpsMessage();
  EXPECT_EQ(visible(kMessage), visible(received));
  client.closeGracefully();
  ASSERT_TRUE(relay.waitForLog(kClosed));

  EXPECT_EQ(0, relay.stop());
  EXPECT_EQ(visible(std::string(kStarted) + kServerStarted + kConnected + kClosed +
                    kServerStopped + kEnded),
            visible(relay.readLog()));
  // The first-run settings file, beside the program.
  EXPECT_EQ("5963", iniValue(settings, "set", "port"));
  EXPECT_EQ("5", iniValue(settings, "set", "maxsocket"));
}

}  // namespace
