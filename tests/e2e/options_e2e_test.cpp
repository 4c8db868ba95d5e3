// The Linux daemon's options, as a service manager uses them: the settings
// file named on the command line, the log beside it, and the texts and exit
// codes of --help, --version and a wrong option. The suite also runs against
// an installed copy (KESTRO_E2E_PROGRAM pointing into an install tree).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/log_lines.h"
#include "e2e/relay_process.h"
#include "test_files.h"

namespace {

class DaemonOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (programUnderTest().program.empty()) GTEST_SKIP() << "KESTRO_E2E_PROGRAM is not set";
    if (programUnderTest().wine) GTEST_SKIP() << "Linux only: the Windows program takes no options";
  }
  // The program where it lies, so nothing may appear beside it.
  RelayLayout layout(std::vector<std::string> arguments, const std::string& settingsPath) {
    return {programUnderTest().program, std::move(arguments), settingsPath, ""};
  }
};

TEST_F(DaemonOptions, TheNamedSettingsFileIsUsedAndTheLogGoesBesideIt) {
  struct Form {
    const char* name;
    std::vector<std::string> (*arguments)(const std::string& path);
  };
  const Form forms[] = {
      {"--settings PATH", [](const std::string& p) { return std::vector<std::string>{"--settings", p}; }},
      {"-c PATH", [](const std::string& p) { return std::vector<std::string>{"-c", p}; }},
      {"--settings=PATH", [](const std::string& p) { return std::vector<std::string>{"--settings=" + p}; }},
  };
  for (const Form& form : forms) {
    TempDir state;
    std::filesystem::create_directories(state.path("guild"));
    const std::string settings = state.path("guild/kestro.ini");
    int port = freePort();
    RelayProcess relay(layout(form.arguments(settings), settings),
                       "[set]\r\nport=" + std::to_string(port) + "\r\n");
    relay.start();
    ASSERT_TRUE(relay.waitForLog(kServerStarted)) << form.name << ": " << relay.stderrText();
    EXPECT_EQ(state.path("guild/kestro.log"), relay.logPath()) << form.name;

    TestClient client;
    ASSERT_TRUE(client.connectTo(port)) << form.name;
    ASSERT_TRUE(client.sendBytes("RO-GPS" + kRecord + "\x02")) << form.name;
    std::string received;
    for (int i = 0; i < 5 && received != kMessage; ++i) received = client.receiveRoGpsMessage();
    EXPECT_EQ(visible(kMessage), visible(received)) << form.name;
    client.closeGracefully();
    ASSERT_TRUE(relay.waitForLog(kClosed)) << form.name;

    // SIGTERM is how a service manager stops it: the same orderly close.
    relay.signal(SIGTERM);
    EXPECT_EQ(0, relay.waitExit()) << form.name;
    EXPECT_EQ(visible(std::string(kStarted) + kServerStarted + kConnected + kClosed +
                      kServerStopped + kEnded),
              visible(relay.readLog()))
        << form.name;
    EXPECT_EQ(std::to_string(port), iniValue(settings, "set", "port")) << form.name;
    EXPECT_EQ("5", iniValue(settings, "set", "maxsocket")) << form.name;
    // Nothing beside the program, nothing in the working directory.
    EXPECT_FALSE(fileExists(relay.dir() + "/kestro.ini")) << form.name;
    EXPECT_FALSE(fileExists(relay.dir() + "/kestro.log")) << form.name;
    EXPECT_EQ((std::vector<std::string>{"guild"}), [&] {
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(state.root()))
        names.push_back(entry.path().filename().string());
      return names;
    }()) << form.name;
  }
}

TEST_F(DaemonOptions, AFirstRunCreatesTheNamedFile) {
  TempDir state;
  const std::string settings = state.path("party.ini");
  // The default port: a first run has no file that could name another.
  ASSERT_TRUE(waitUntilPortFree(5963)) << "another program holds the default port 5963";
  RelayProcess relay(layout({"--settings", settings}, settings), "");
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();
  EXPECT_FALSE(fileExists(settings)) << "written only when the relay closes";
  EXPECT_EQ(0, relay.stop());
  EXPECT_EQ("5963", iniValue(settings, "set", "port"));
  EXPECT_EQ(visible(std::string(kStarted) + kServerStarted + kServerStopped + kEnded),
            visible(readFile(state.path("party.log"))));
}

TEST_F(DaemonOptions, HelpVersionAndWrongOptionsPrintAndExit) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    const char* stdoutPart;  // empty: stdout must stay empty
    const char* stderrPart;  // empty: stderr must stay empty
  };
  const Case cases[] = {
      {"help", {"--help"}, 0, "Usage: kestro [--settings PATH]", ""},
      {"short help", {"-h"}, 0, "--settings PATH", ""},
      {"version", {"--version"}, 0, "KESTRO 0.5\xce\xb2 (0.5.0)\n", ""},
      {"unknown option", {"--port=1"}, 2, "", "kestro: unknown option: --port=1\nUsage: kestro"},
      {"an operand", {"kestro.ini"}, 2, "", "unexpected argument: kestro.ini"},
      {"settings without a path", {"--settings"}, 2, "", "--settings needs a path"},
      {"init without a port", {"--init"}, 2, "", "--init needs a port"},
      {"init on no port", {"--init", "0"}, 2, "", "not a port (1-65535): 0"},
      {"check and init", {"--check", "--init", "7000"}, 2, "", "together"},
      {"help tells the exit statuses", {"--help"}, 0, "  2  a usage error\n", ""},
      {"help tells what SIGHUP does", {"--help"}, 0, "SIGHUP reads the settings file again", ""},
  };
  for (const Case& row : cases) {
    TempDir state;
    RelayProcess relay(layout(row.arguments, state.path("kestro.ini")), "");
    relay.start();
    EXPECT_EQ(row.exitCode, relay.waitExit()) << row.name;
    const std::string out = relay.stdoutText();
    const std::string err = relay.stderrText();
    if (row.stdoutPart[0] == '\0')
      EXPECT_EQ("", out) << row.name;
    else
      EXPECT_NE(std::string::npos, out.find(row.stdoutPart)) << row.name << ": " << out;
    if (row.stderrPart[0] == '\0')
      EXPECT_EQ("", err) << row.name;
    else
      EXPECT_NE(std::string::npos, err.find(row.stderrPart)) << row.name << ": " << err;
    // It ends before it starts: no log, no settings file, no relay.
    EXPECT_FALSE(fileExists(relay.dir() + "/kestro.log")) << row.name;
    EXPECT_FALSE(fileExists(state.path("kestro.ini"))) << row.name;
    EXPECT_FALSE(fileExists(state.path("kestro.log"))) << row.name;
  }
}

}  // namespace
