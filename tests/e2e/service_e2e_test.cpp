// The relay as a service manager runs it: exit statuses, readiness and status
// on a notify socket of the test's own, SIGHUP reloads, edits made while it
// runs, the log on stderr for the journal, --check and --init. Linux only
// where the Windows program has no such thing; the exit statuses of failed
// starts and the box texts in the log are checked on both programs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/log_lines.h"
#include "e2e/relay_process.h"
#include "message_box_watch.h"
#include "test_files.h"

namespace {

// Both extras are whole lines with their own line ends, placed under their section.
// settingsFor(6001, "log=0\r\n") gives [set], port=6001, log=0 and an empty [detail], each line
// ended by CRLF.
std::string settingsFor(int port, const std::string& set = "", const std::string& detail = "") {
  return "[set]\r\nport=" + std::to_string(port) + "\r\n" + set + "[detail]\r\n" + detail;
}

// Plain literals like this one are matched against the log, whose text is Shift-JIS; u8 literals
// are matched against stderr and the notify status.
const std::string kReloaded = "設定を読み直しました\r\n";

std::string refusedLine(const std::string& reason) {
  return "Error:設定を読み直せません(" + reason + ")。前の設定のまま続けます。\r\n";
}

// A port of ours, held listening, so that nobody else may bind it.
class PortBlocker {
 public:
  // Listening on every local address makes a relay's bind on this port fail for as long as the
  // object lives. Tests assert ok() first: without the bind the port might not be blocked.
  explicit PortBlocker(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          listen(fd_, 1) == 0;
  }
  ~PortBlocker() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_;
};

// The service manager's end of the notify socket: a datagram socket bound to
// a path, or to an abstract name ('@' in the variable).
class NotifySocket {
 public:
  NotifySocket(const std::string& dir, bool abstract) {
    // Tells abstract names of one process apart: they have no directory of their own, unlike the
    // path form, which takes its difference from dir.
    static int counter = 0;
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = abstract ? "@kestro-test-" + std::to_string(getpid()) + "-" +
                                      std::to_string(counter++)
                                : dir + "/notify";
    // Kept with the '@', the form NOTIFY_SOCKET uses for an abstract name; only the address below
    // gets the zero byte.
    variable_ = name;
    std::memcpy(address.sun_path, name.data(), name.size());
    // The length counts the name alone. In an abstract address every byte given counts, so passing
    // the whole structure would bind a name padded with zeros that a sender doesn't reach.
    // @kestro-test-42-0 gives 17 bytes, the first then set to zero.
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (abstract) address.sun_path[0] = '\0';
    // Must be bound before the relay starts, since datagrams sent to a name nobody holds are lost.
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0;
  }
  ~NotifySocket() { close(fd_); }
  bool bound() const { return bound_; }
  const std::string& variable() const { return variable_; }

  // A service manager that stopped reading: its queue filled to the last
  // datagram (from a socket of the test's, so that the relay finds no room).
  void fill() {
    int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    while (sendto(filler, "FILLER=1", 8, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
                  size) == 8) {
    }
    close(filler);
  }
  // The relay's datagrams that come within the time, without the filler's.
  std::vector<std::string> receiveFor(int ms) {
    std::vector<std::string> datagrams;
    for (int waited = 0; waited < ms; waited += 50) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      ssize_t n;
      while ((n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        std::string datagram(buffer, static_cast<size_t>(n));
        if (datagram != "FILLER=1") datagrams.push_back(datagram);
      }
    }
    return datagrams;
  }

  // Datagrams until one holds `part` (all of them, that one last); what came
  // when it never did.
  std::string receiveUntil(const std::string& part, int timeoutMs = 10000) {
    std::string all;
    // Counts passes, not measured time: 10000 allows 100 polls, each taking one datagram at most.
    for (int waited = 0; waited < timeoutMs; waited += 100) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      std::string datagram(buffer, static_cast<size_t>(n));
      // The bar shows where datagrams end, so tests can compare order and boundaries: STATUS=x and
      // READY=1 give STATUS=x|READY=1|.
      all += datagram + "|";
      if (datagram.find(part) != std::string::npos) return all;
    }
    return all + "(timed out waiting for " + part + ")";
  }

 private:
  int fd_;
  bool bound_;
  std::string variable_;
};

// The relay's stdout or stderr with a reader that stopped reading: a pipe, a
// stream socket or a terminal, filled before the relay starts so that its
// first line already finds no room. The filling never waits and leaves the
// relay's end as it was (blocking), as a shell's pipe or terminal or
// journald's socket is.
enum StreamKind { kPipe, kStreamSocket, kTerminal };

class UnreadStream {
 public:
  explicit UnreadStream(StreamKind kind) : socket_(kind == kStreamSocket) {
    int fds[2];
    if (kind == kTerminal) {
      fds[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ok_ = fds[0] >= 0 && grantpt(fds[0]) == 0 && unlockpt(fds[0]) == 0;
      fds[1] = ok_ ? open(ptsname(fds[0]), O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
      ok_ = ok_ && fds[1] >= 0;
    } else if (socket_) {
      ok_ = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
      int small = 4096;
      if (ok_) setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      if (ok_) setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    } else {
      ok_ = pipe2(fds, O_CLOEXEC) == 0;
      if (ok_) fcntl(fds[1], F_SETPIPE_SZ, 4096);
    }
    if (!ok_) return;
    reader_ = fds[0];
    writer_ = fds[1];
    fill();
  }
  ~UnreadStream() {
    if (!ok_) return;
    close(reader_);
    close(writer_);
  }
  bool ok() const { return ok_; }
  int relayEnd() const { return writer_; }

  void fill() {
    if (socket_) {
      while (send(writer_, "#\n", 2, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
      }
      return;
    }
    int flags = fcntl(writer_, F_GETFL);
    fcntl(writer_, F_SETFL, flags | O_NONBLOCK);
    while (write(writer_, "#\n", 2) > 0) {
    }
    fcntl(writer_, F_SETFL, flags);
  }

  // Reads everything that comes until `text` has come, for at most ten
  // seconds, doing `meanwhile` between reads.
  template <typename Work>
  std::string readUntil(const std::string& text, Work meanwhile) {
    std::string out;
    for (int i = 0; i < 10 && out.find(text) == std::string::npos; ++i) {
      char buffer[65536];
      ssize_t n;
      while ((n = recv(reader_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0 ||
             (n < 0 && errno == ENOTSOCK && (n = readNow(buffer, sizeof buffer)) > 0))
        out.append(buffer, static_cast<size_t>(n));
      meanwhile();
    }
    return out;
  }

 private:
  ssize_t readNow(char* buffer, size_t size) {
    pollfd p{reader_, POLLIN, 0};
    return poll(&p, 1, 0) == 1 ? read(reader_, buffer, size) : 0;
  }

  bool socket_;
  bool ok_ = false;
  int reader_ = -1;
  int writer_ = -1;
};

constexpr char kLinuxOnly[] = "Linux only: the Windows program has no service manager";

class ServiceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running; RelayProcess would throw on copying an
    // empty program path.
    if (programUnderTest().program.empty()) GTEST_SKIP() << "KESTRO_E2E_PROGRAM is not set";
  }
  bool wine() { return programUnderTest().wine; }
  // Rewrites the settings and has the relay read them; waits for the line
  // that answers.
  void reload(RelayProcess& relay, const std::string& settings, const std::string& answer,
              int count = 1) {
    // The file must be complete before the signal, because the relay reads it on SIGHUP.
    writeFile(relay.settingsPath(), settings);
    relay.signal(SIGHUP);
    // count is the total in the whole log, not the number of new lines, so a second reload with
    // the same answer in one test needs 2. A failure here leaves only this helper, and the calling
    // test goes on.
    ASSERT_TRUE(waitForLogCount(relay, answer, count)) << visible(relay.readLog());
  }
  bool waitForLogCount(RelayProcess& relay, const std::string& text, int count) {
    // 200 looks 50 ms apart, about 10 seconds; an ended relay doesn't cut the wait short.
    for (int i = 0; i < 200; ++i) {
      if (countOf(relay.readLog(), text) >= count) return true;
      usleep(50000);
    }
    return false;
  }
};

TEST_F(ServiceEndToEnd, AFailedStartEndsWithOneOnLinuxAndZeroOnWindows) {
  struct Row {
    const char* name;
    const char* set;
    bool starts;
  };
  const Row rows[] = {
      {"the log cannot be opened", "", false},
      {"no log: the start goes on", "log=0\r\n", true},
  };
  for (const Row& row : rows) {
    int port = freePort();
    RelayProcess relay(settingsFor(port, row.set));
    // A folder where the log would be: no program can open it as a file.
    std::filesystem::create_directory(relay.logPath());
    relay.start();
    if (row.starts) {
      ASSERT_TRUE(relay.waitListening(port)) << row.name << relay.stderrText();
      EXPECT_EQ(0, relay.stop()) << row.name;
      continue;
    }
    // Before waitExit, because under Wine the program waits in the box until it is confirmed; on
    // Linux this only looks for the line on stderr.
    EXPECT_TRUE(relay.answerMessageBox("Error")) << row.name;
    EXPECT_EQ(wine() ? 0 : 1, relay.waitExit()) << row.name;
    if (!wine()) {
      // The box's line says why; the box's own text stays as it is.
      EXPECT_NE(std::string::npos,
                relay.stderrText().find(utf8(u8"Error: logファイルが開けませんでした。 (open ") +
                                        relay.logPath() + ": Is a directory)\n"))
          << row.name << relay.stderrText();
    }
  }
}

// A run shorter than a tick still shows it ran: the running state is shown
// the moment it changes, only count changes wait for a tick.
TEST_F(ServiceEndToEnd, AShortRunShowsTheRunningStateAtOnce) {
  if (wine()) GTEST_SKIP() << kLinuxOnly;
  int port = freePort();
  const std::string stopped = "tray: " + utf8(u8"KESTRO 0.5β 　停止中") + "\n";
  const std::string running =
      "tray: " + utf8(u8"KESTRO 0.5β 稼働中(") + std::to_string(port) + utf8(u8")0名") + "\n";
  RelayProcess relay(settingsFor(port));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted));
  EXPECT_EQ(0, relay.stop());
  // The whole of stderr is compared, so an extra or repeated tray line fails too. No client
  // connects, hence the one running line with a count of 0.
  EXPECT_EQ(stopped + running + stopped + "tray: removed\n", relay.stderrText());
}

TEST_F(ServiceEndToEnd, ReadinessAndStatusGoToTheNotifySocket) {
  if (wine()) GTEST_SKIP() << kLinuxOnly;
  for (bool abstract : {false, true}) {
    int port = freePort();
    RelayProcess relay(settingsFor(port));
    // Built after the relay, whose constructor makes the directory the path form binds in.
    NotifySocket notify(relay.dir(), abstract);
    ASSERT_TRUE(notify.bound()) << abstract;
    relay.setEnvironment("NOTIFY_SOCKET", notify.variable());
    relay.start();
    const std::string running = "STATUS=" + utf8(u8"稼働中(") + std::to_string(port) + ")";
    std::string start = notify.receiveUntil("READY=1");
    // The stopped state first, then running, and ready only then.
    EXPECT_EQ("STATUS=" + utf8(u8"停止中") + "|" + running + utf8(u8"0名") + "|READY=1|", start)
        << abstract;
    // Ready means serving.
    TestClient client;
    ASSERT_TRUE(client.connectTo(port)) << abstract;
    EXPECT_NE(std::string::npos, notify.receiveUntil(running + utf8(u8"1名")).find(running + utf8(u8"1名")))
        << abstract;
    relay.signal(SIGTERM);
    std::string end = notify.receiveUntil("STATUS=" + utf8(u8"停止中"));
    // The earlier datagrams up to the client's status are already consumed, so position 0 means
    // that STOPPING=1 is the first word after it.
    EXPECT_EQ(0u, end.find("STOPPING=1|")) << abstract << ": " << end;
    EXPECT_EQ(0, relay.waitExit()) << abstract;
  }
}

// A service manager that stops reading must not stop the relay: it serves,
// keeps the states the manager must see and sends them once it reads again,
// and a stop is a stop. Every wait here is bounded, so a relay that blocks
// fails the test instead of holding it.
TEST_F(ServiceEndToEnd, ANotifySocketNobodyReadsStopsNothingAndLosesNoState) {
  if (wine()) GTEST_SKIP() << kLinuxOnly;
  int port = freePort();
  RelayProcess relay(settingsFor(port, "", "MutualConect=0\r\n"));
  NotifySocket notify(relay.dir(), false);
  ASSERT_TRUE(notify.bound());
  notify.fill();
  relay.setEnvironment("NOTIFY_SOCKET", notify.variable());
  relay.start();
  ASSERT_TRUE(relay.waitListening(port, 5000)) << "a full notify socket held the start";
  TestClient client;
  ASSERT_TRUE(client.connectTo(port));
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(client.sendBytes("RO-GPS" + kRecord + "\x02")) << round;
    ASSERT_EQ(visible(kMessage), visible(client.receiveRoGpsMessage(3000))) << round;
  }
  relay.signal(SIGHUP);
  ASSERT_TRUE(waitForLogCount(relay, kReloaded, 1)) << "the reload was held";
  // Reading again: the kept states come, in order, each once.
  std::vector<std::string> came = notify.receiveFor(3000);
  std::vector<std::string> states;
  std::string all;
  for (const std::string& datagram : came) {
    all += datagram + "|";
    if (datagram.compare(0, 7, "STATUS=") != 0) states.push_back(datagram.substr(0, 12));
  }
  EXPECT_EQ((std::vector<std::string>{"READY=1", "RELOADING=1\n", "READY=1"}), states) << all;
  EXPECT_NE(std::string::npos, all.find("RELOADING=1\nMONOTONIC_USEC=")) << all;
  // The status in the end is the latest one.
  ASSERT_FALSE(came.empty());
  EXPECT_EQ("STATUS=" + utf8(u8"稼働中(") + std::to_string(port) + utf8(u8")1名"), came.back())
      << all;
  // Full again at the stop: SIGTERM still ends the relay at once, cleanly.
  notify.fill();
  client.closeGracefully();
  EXPECT_EQ(0, relay.stop(5000));
}

// Nobody reads the journal's stream or the debug copy's pipe: the relay
// serves on, leaves out what cannot go and says how many lines it left out
// once the reader reads again, and stops at SIGTERM.
TEST_F(ServiceEndToEnd, StdoutAndStderrNobodyReadsStopNothing) {
  if (wine()) GTEST_SKIP() << kLinuxOnly;
  struct Row {
    const char* name;
    StreamKind kind;
    int descriptor;
  };
  const Row rows[] = {
      {"stderr a pipe", kPipe, 2},
      {"stderr a stream socket, as journald's", kStreamSocket, 2},
      {"stderr a terminal", kTerminal, 2},
      {"stdout a pipe", kPipe, 1},
      {"stdout a stream socket", kStreamSocket, 1},
      {"stdout a terminal", kTerminal, 1},
  };
  // Each row on its own: one that fails ends only itself.
  auto check = [&](const Row& row) {
    UnreadStream stream(row.kind);
    ASSERT_TRUE(stream.ok()) << row.name;
    int port = freePort();
    bool journal = row.descriptor == 2;
    RelayProcess relay(settingsFor(port, journal ? "" : "debug=1\r\n", "MutualConect=0\r\n"));
    if (journal) {
      relay.setEnvironment("JOURNAL_STREAM", "8:12345");
      relay.setStandardError(stream.relayEnd());
    } else {
      relay.setStandardOutput(stream.relayEnd());
    }
    relay.start();
    ASSERT_TRUE(relay.waitListening(port, 5000)) << row.name << ": the start was held";
    TestClient client;
    ASSERT_TRUE(client.connectTo(port)) << row.name;
    // Over several ticks, each of which writes a debug copy or a line.
    for (int round = 0; round < 4; ++round) {
      ASSERT_TRUE(client.sendBytes("RO-GPS" + kRecord + "\x02")) << row.name << round;
      ASSERT_EQ(visible(kMessage), visible(client.receiveRoGpsMessage(3000)))
          << row.name << ": round " << round;
    }
    // Read again, the output goes on with whole lines or copies (a terminal
    // shows each line end as CR LF).
    std::string expected = journal ? utf8(u8"行を省略しました)") : kMessage;
    std::string out = stream.readUntil(expected, [&] {
      client.sendBytes("RO-GPS" + kRecord + "\x02");
      client.receiveRoGpsMessage(1200);
    });
    EXPECT_NE(std::string::npos, out.find(expected)) << row.name << ": " << visible(out);
    if (journal) {
      // The relay's lines after the filler's, each whole.
      size_t first = out.find_first_not_of("#\r\n");
      std::string relayLines = first == std::string::npos ? "" : out.substr(first);
      size_t at = 0;
      while (at < relayLines.size()) {
        size_t end = relayLines.find('\n', at);
        std::string line = relayLines.substr(at, end == std::string::npos ? end : end - at);
        EXPECT_TRUE(line.compare(0, 1, "<") == 0 || line.compare(0, 6, "tray: ") == 0)
            << row.name << ": " << visible(line);
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
    stream.fill();
    client.closeGracefully();
    EXPECT_EQ(0, relay.stop(5000)) << row.name;
    // The open file the relay shares with others still blocks.
    EXPECT_EQ(0, fcntl(stream.relayEnd(), F_GETFL) & O_NONBLOCK) << row.name;
  };
  for (const Row& row : rows) check(row);
}

TEST_F(ServiceEndToEnd, AReloadMovesThePortAndKeepsTheFirstClientsOfASmallerTable) {
  if (wine()) GTEST_SKIP() << kLinuxOnly;
  int first = freePort();
  int second = freePort();
  RelayProcess relay(settingsFor(first, "maxsocket=3\r\n", "MutualConect=0\r\n"));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted));
  TestClient clients[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clients[i].connectTo(first));
    // Waiting for each connect line fixes the order, so clients[0] holds the first slot, the only
    // one left by maxsocket=1.
    ASSERT_TRUE(waitForLogCount(relay, kConnected, i + 1));
  }
  reload(relay, settingsFor(second, "maxsocket=1\r\n", "MutualConect=0\r\n"), kReloaded);
  // The first slot stays; the other two are closed with their close lines.
  EXPECT_FALSE(clients[0].closedByPeer(300));
  EXPECT_TRUE(clients[1].closedByPeer());
  EXPECT_TRUE(clients[2].closedByPeer());
  EXPECT_EQ(2, countOf(relay.readLog(), kClosed));
  ASSERT_TRUE(clients[0].sendBytes("RO-GPS" + kRecord + "\x02"));
  EXPECT_EQ(visible(kMessage), visible(clients[0].receiveRoGpsMessage()));
  // Served on the new port only; SIGHUP closed nothing.
  TestClient newcomer;
  EXPECT_FALSE(newcomer.connectTo(first));
  EXPECT_TRUE(relay.running());
  EXPECT_NE(std::string::npos, relay.stderrText().find(utf8(u8"稼働中(") + std::to_string(second) + ")"));
  clients[0].closeGracefully();
  // clients[0] fills the only slot, so it must leave before the newcomer can be served.
  ASSERT_TRUE(newcomer.connectTo(second));
  newcomer.closeGracefully();
  EXPECT_EQ(0, relay.stop());
  // The close saves the settings, so the reloaded values must be the ones left in the file.
  EXPECT_EQ(std::to_string(second), iniValue(relay.settingsPath(), "set", "port"));
  EXPECT_EQ("1", iniValue(relay.settingsPath(), "set", "maxsocket"));
  EXPECT_NE(std::string::npos, relay.stderrText().find(utf8(u8"設定を読み直しました\n")));
}

TEST_F(ServiceEndToEnd, AReloadedAllowListClosesConnectedClientsItDoesNotList) {
  if (wine()) GTEST_SKIP() << kLinuxOnly;
  int port = freePort();
  RelayProcess relay(settingsFor(port));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted));
  TestClient client;
  ASSERT_TRUE(client.connectTo(port));
  ASSERT_TRUE(relay.waitForLog(kConnected));
  reload(relay, settingsFor(port, "allow=192.0.2.0/24\r\n"), kReloaded);
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_EQ(1, countOf(relay.readLog(), kClosed));
  TestClient refused;
  // Connecting succeeds even for a refused address: TCP completes the connection before the relay
  // sees who it is, and the refusal shows as a close.
  ASSERT_TRUE(refused.connectTo(port));
  EXPECT_TRUE(refused.closedByPeer());
  EXPECT_TRUE(relay.waitForLog("クライアント拒否(127.0.0.1)\r\n"));
  EXPECT_EQ(0, relay.stop());
  EXPECT_EQ("192.0.2.0/24", iniValue(relay.settingsPath(), "set", "allow"));
}

// --check on a settings file: its exit status and what it printed.
struct CheckRun {
  int code;
  std::string out;
  std::string err;
};
CheckRun runCheck(const std::string& path) {
  RelayProcess command({programUnderTest().program, {"--check", "--settings", path}, path, ""}, "");
  command.start();
  int code = command.waitExit();
  return {code, command.stdoutText(), command.stderrText()};
}

// Files that are no settings file at all, and settings files a reload would
// refuse, each with what a start makes of it. A start takes the values as it
// always has (a missing or empty file is a first run); a reload takes nothing
// that would move the listener or cut the table by mistake.
std::string seventeenMiB(int port) {
  std::string bytes = settingsFor(port);
  std::string comment(1023, ';');
  comment += "\n";
  while (bytes.size() <= 17u * 1024 * 1024) bytes += comment;
  return bytes;
}
std::string withZeroByte(int port) {
  std::string bytes = settingsFor(port) + "\r\n";
  for (int i = 0; i < 4096; ++i) bytes += static_cast<char>(i * 7 % 256);
  return bytes;
}

enum StartOutcome { kStartFails, kStartServesDefaults, kStartServesFile };

struct HostileFile {
  const char* name;
  std::string (*make)(int port);  // the file's bytes, on `port` where it names one
  const char* logReason;          // as the log has it (Shift-JIS)
  const char8_t* reason;          // as stderr, the status and --check have it
  StartOutcome start;
};
const HostileFile kHostileFiles[] = {
    {"17 MiB", seventeenMiB, "16 MiBを超えています", u8"16 MiBを超えています", kStartFails},
    {"4 KiB of binary", withZeroByte, "NULバイトがあります", u8"NULバイトがあります", kStartFails},
    {"empty", [](int) { return std::string(); }, "[set]がありません", u8"[set]がありません",
     kStartServesDefaults},
    {"no [set]", [](int) { return std::string("[detail]\r\nrogps=1\r\n"); }, "[set]がありません",
     u8"[set]がありません", kStartServesFile},
    {"maxsocket=abc", [](int p) { return settingsFor(p, "maxsocket=abc\r\n"); },
     "maxsocketが10進の数ではありません", u8"maxsocketが10進の数ではありません", kStartServesFile},
    {"port=0", [](int) { return settingsFor(0); }, "portが1から65535までの範囲にありません",
     u8"portが1から65535までの範囲にありません", kStartServesFile},
    {"port=70000", [](int) { return settingsFor(70000); }, "portが1から65535までの範囲にありません",
     u8"portが1から65535までの範囲にありません", kStartServesFile},
    {"a port with a blank inside",
     [](int p) { return "[set]\r\nport=" + std::to_string(p) + " 1\r\n"; },
     "portが10進の数ではありません", u8"portが10進の数ではありません", kStartServesFile},
};

TEST_F(ServiceEndToEnd, AFileThatCannotBeUsedIsRefusedAsAWhole) {
  if (wine()) GTEST_SKIP() << kLinuxOnly;
  int port = freePort();
  int other = freePort();
  const std::string good = settingsFor(port, "maxsocket=3\r\n");
  RelayProcess relay(good);
  NotifySocket notify(relay.dir(), false);
  relay.setEnvironment("NOTIFY_SOCKET", notify.variable());
  relay.start();
  ASSERT_NE(std::string::npos, notify.receiveUntil("READY=1").find("READY=1"));
  // A full table, which a refused file must leave as it is.
  TestClient members[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(members[i].connectTo(port));
    ASSERT_TRUE(members[i].sendBytes("RO-GPS" + kRecord + "\x02"));
    ASSERT_TRUE(waitForLogCount(relay, kConnected, i + 1));
  }
  const std::string path = relay.settingsPath();
  struct Row {
    std::string name;
    std::string bytes;  // empty with `make`: the row makes the path itself
    void (*make)(const std::string& path);
    std::string logReason;  // as the log has it (Shift-JIS)
    std::string reason;     // as stderr, the status and --check have it
    std::string checkStart;
  };
  std::vector<Row> rows = {
      {"missing", "", [](const std::string& p) { std::filesystem::remove(p); },
       "ファイルがありません", utf8(u8"ファイルがありません"), "start: serves the defaults"},
      {"a folder", "",
       [](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       "通常のファイルではありません", utf8(u8"通常のファイルではありません"),
       "start: fails (" + utf8(u8"通常のファイルではありません") + ")"},
      {"a malformed allow list beside a new port",
       settingsFor(other, "maxsocket=1\r\nallow=127.0.0.1,10.0.0.256\r\n"), nullptr,
       "allowの指定が正しくありません(10.0.0.256)",
       utf8(u8"allowの指定が正しくありません(10.0.0.256)"),
       "start: fails (" + utf8(u8"allowの指定が正しくありません(10.0.0.256)") + ")"},
  };
  for (const HostileFile& file : kHostileFiles) {
    const std::string reason = utf8(file.reason);
    rows.push_back({file.name, file.make(other), nullptr, file.logReason, reason,
                    file.start == kStartFails            ? "start: fails (" + reason + ")"
                    : file.start == kStartServesDefaults ? "start: serves the defaults"
                                                         : "start: serves this file"});
  }
  int refusals = 0;
  for (const Row& row : rows) {
    std::filesystem::remove_all(path);
    if (row.make != nullptr)
      row.make(path);
    else
      writeFile(path, row.bytes);
    relay.signal(SIGHUP);
    const std::string line = refusedLine(row.logReason);
    ASSERT_TRUE(waitForLogCount(relay, line, 1))
        << row.name << visible(relay.readLog().substr(0, 2000));
    ++refusals;
    std::string status = notify.receiveUntil("READY=1");
    EXPECT_NE(std::string::npos, status.find(utf8(u8" / 設定を読み直せません(") + row.reason))
        << row.name << status;
    EXPECT_NE(std::string::npos, status.find(utf8(u8"稼働中(") + std::to_string(port) + ")"))
        << row.name << status;
    EXPECT_NE(std::string::npos, status.find("READY=1|")) << row.name << status;
    // Said on stderr too, once each.
    EXPECT_EQ(refusals, countOf(relay.stderrText(), utf8(u8"Error:設定を読み直せません(")))
        << row.name << relay.stderrText();
    EXPECT_EQ(refusals, countOf(relay.readLog(), "Error:設定を読み直せません("));
    EXPECT_EQ(0, countOf(relay.readLog(), kReloaded)) << row.name;
    // Still the old settings: the old port, the members still served.
    EXPECT_EQ(0, countOf(relay.readLog(), kClosed)) << row.name;
    for (TestClient& member : members) EXPECT_FALSE(member.closedByPeer(50)) << row.name;
    EXPECT_NE("", members[0].receiveRoGpsMessage()) << row.name << ": still served";
    // --check says what a start and a reload would do, and fails for a
    // file that cannot be applied (a missing file is a first run's).
    CheckRun check = runCheck(path);
    EXPECT_EQ(row.name == "missing" ? 0 : 1, check.code) << row.name << check.out << check.err;
    EXPECT_NE(std::string::npos, check.out.find(row.checkStart)) << row.name << ": " << check.out;
    EXPECT_NE(std::string::npos, check.out.find("reload: refused (" + row.reason + ")"))
        << row.name << ": " << check.out;
  }
  // A good file again is taken, and turns a family off.
  std::filesystem::remove_all(path);
  reload(relay, settingsFor(port, "maxsocket=3\r\n", "rogps=0\r\n"), kReloaded);
  std::string status = notify.receiveUntil("READY=1");
  EXPECT_EQ(std::string::npos, status.find(utf8(u8"設定を読み直せません"))) << status;
  CheckRun check = runCheck(path);
  EXPECT_EQ(0, check.code) << check.out << check.err;
  EXPECT_NE(std::string::npos, check.out.find("start: serves this file\nreload: takes this file\n"))
      << check.out;
  EXPECT_TRUE(members[0].sendBytes("RO-GPS" + kRecord + "\x02"));
  EXPECT_TRUE(members[0].closedByPeer()) << "RO-GPS is off now";
  EXPECT_EQ(0, relay.stop());
}

// Run on the default port: the files a start reads as a first run serve it.
TEST_F(ServiceEndToEnd, AStartFailsOnNoSettingsFileAndServesAFirstRunOrTheValuesAsRead) {
  if (wine()) GTEST_SKIP() << kLinuxOnly;
  ASSERT_TRUE(waitUntilPortFree(5963));
  struct Row {
    std::string name;
    std::string bytes;                      // when make is null
    void (*make)(const std::string& path);  // makes the path itself
    StartOutcome start;
    std::string reason;  // UTF-8; for a failed start
    int servedPort;      // for a start that serves
  };
  int port = freePort();
  std::vector<Row> rows = {
      {"a folder", "", [](const std::string& p) { std::filesystem::create_directory(p); },
       kStartFails, utf8(u8"通常のファイルではありません"), 0},
      {"a FIFO, which must not hold the start", "",
       [](const std::string& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0644)); }, kStartFails,
       utf8(u8"通常のファイルではありません"), 0},
      {"a link that loops", "", [](const std::string& p) { std::filesystem::create_symlink(p, p); },
       kStartFails, utf8(u8"読めません)。 (stat "), 0},
  };
  for (const HostileFile& file : kHostileFiles) {
    int served = file.start == kStartServesDefaults ? 5963 : port;
    if (std::string(file.name) == "no [set]") served = 5963;
    if (std::string(file.name) == "port=70000") served = 70000 - 65536;
    if (std::string(file.name) == "port=0") served = -1;  // wherever the system puts it
    rows.push_back({file.name, file.make(port), nullptr, file.start, utf8(file.reason), served});
  }
  for (const Row& row : rows) {
    RelayProcess relay(row.make == nullptr ? row.bytes : "");
    if (row.make != nullptr) {
      std::filesystem::remove_all(relay.settingsPath());
      row.make(relay.settingsPath());
    } else if (row.bytes.empty()) {
      writeFile(relay.settingsPath(), "");
    }
    relay.start();
    if (row.start == kStartFails) {
      EXPECT_EQ(1, relay.waitExit()) << row.name << relay.stderrText();
      const std::string box = utf8(u8"Error: 設定ファイルを使えません(") + row.reason;
      EXPECT_NE(std::string::npos, relay.stderrText().find(box)) << row.name << relay.stderrText();
      const std::string log = relay.readLog();
      EXPECT_EQ(std::string::npos, log.find(kServerStarted)) << row.name;
      EXPECT_NE(std::string::npos, log.find("Error:設定ファイルを使えません("))
          << row.name << visible(log);
      if (row.make == nullptr) {
        EXPECT_EQ(row.bytes, readFile(relay.settingsPath())) << row.name << ": never written";
      }
      continue;
    }
    ASSERT_TRUE(relay.waitForLog(kServerStarted)) << row.name << relay.stderrText();
    if (row.servedPort > 0) {
      EXPECT_TRUE(relay.waitListening(row.servedPort)) << row.name << relay.stderrText();
    }
    EXPECT_EQ(0, relay.stop()) << row.name;
  }
}

// A host's edit that the relay cannot take is the host's to mend: the close
// neither takes it nor writes over it, and says why.
TEST_F(ServiceEndToEnd, AnEditAReloadWouldRefuseIsNeitherTakenNorWrittenOverAtTheClose) {
  if (wine()) GTEST_SKIP() << kLinuxOnly;
  struct Row {
    const char* name;
    std::string (*edit)(int newPort);
    bool reloadFirst;
    const char* reason;  // Shift-JIS
  };
  const Row rows[] = {
      {"a new port, a smaller table, a family off and one bad allow entry",
       [](int p) {
         return "[set]\r\nport=" + std::to_string(p) +
                "\r\nmaxsocket=9\r\nallow=127.0.0.1, 10.0.0.256\r\n[detail]\r\nrogps=0\r\n";
       },
       true, "allowの指定が正しくありません(10.0.0.256)"},
      {"the same, without a reload",
       [](int p) {
         return "[set]\r\nport=" + std::to_string(p) +
                "\r\nallow=10.0.0.0/33\r\n[detail]\r\nrogps=0\r\n";
       },
       false, "allowの指定が正しくありません(10.0.0.0/33)"},
      {"port=0", [](int) { return std::string("[set]\nport=0\nmaxsocket=9\n"); }, false,
       "portが1から65535までの範囲にありません"},
      {"maxsocket=abc", [](int p) { return settingsFor(p, "maxsocket=abc\r\n"); }, true,
       "maxsocketが10進の数ではありません"},
      {"no [set]", [](int) { return std::string("[detail]\r\nrogps=0\r\n"); }, false,
       "[set]がありません"},
      {"4 KiB of binary", withZeroByte, true, "NULバイトがあります"},
  };
  for (const Row& row : rows) {
    int port = freePort();
    RelayProcess relay(settingsFor(port));
    relay.start();
    ASSERT_TRUE(relay.waitForLog(kServerStarted)) << row.name;
    const std::string edit = row.edit(freePort());
    writeFile(relay.settingsPath(), edit);
    if (row.reloadFirst) {
      relay.signal(SIGHUP);
      ASSERT_TRUE(waitForLogCount(relay, refusedLine(row.reason), 1))
          << row.name << visible(relay.readLog());
    }
    EXPECT_EQ(0, relay.stop()) << row.name;
    EXPECT_EQ(visible(edit), visible(relay.readSettings())) << row.name;
    const std::string skipped =
        std::string("Error:変更された設定ファイルを読み直せないので保存しません(") + row.reason +
        ")。\r\n";
    EXPECT_EQ(1, countOf(relay.readLog(), skipped)) << row.name << visible(relay.readLog());
    EXPECT_NE(std::string::npos,
              relay.stderrText().find(
                  utf8(u8"Error:変更された設定ファイルを読み直せないので保存しません(")))
        << row.name << relay.stderrText();
    // The log's order: the server stopped, then the skipped save, then the end.
    EXPECT_NE(std::string::npos,
              relay.readLog().find(std::string(kServerStopped) + skipped + kEnded))
        << row.name << visible(relay.readLog());
  }
}

// A file deleted while the relay runs is made again from the values in use,
// the keys only the host writes among them: otherwise the next start would
// admit every address.
TEST_F(ServiceEndToEnd, AFileDeletedWhileTheRelayRunsIsWrittenFromTheValuesInUse) {
  if (wine()) GTEST_SKIP() << kLinuxOnly;
  int port = freePort();
  RelayProcess relay(settingsFor(port, "maxsocket=7\r\nallow=127.0.0.1, 192.0.2.0/24\r\nlog=1\r\n",
                                 "rogps=0\r\nMutualConect=0\r\naconaviCompulsiveConversion=0\r\n"
                                 "ragposCompulsiveConversion=1\r\nMapToMapjpSession=jp\r\n"));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted));
  std::filesystem::remove(relay.settingsPath());
  EXPECT_EQ(0, relay.stop());
  const std::string path = relay.settingsPath();
  const std::string saved = relay.readSettings();
  const char* expected[][3] = {
      {"set", "port", ""},
      {"set", "maxsocket", "7"},
      {"set", "allow", "127.0.0.1, 192.0.2.0/24"},
      {"detail", "mutualconect", "0"},
      {"detail", "rogps", "0"},
      {"detail", "ragpos", "1"},
      {"detail", "aconaviCompulsiveConversion", "0"},
      {"detail", "ragposCompulsiveConversion", "1"},
      {"detail", "MapToMapjpSession", "jp"},
  };
  for (const auto& key : expected) {
    std::string value = std::string(key[1]) == "port" ? std::to_string(port) : key[2];
    EXPECT_EQ(value, iniValue(path, key[0], key[1])) << key[1] << "\n" << visible(saved);
  }
  // A key at its default stays out, as a first run leaves it out.
  EXPECT_EQ(std::string::npos, saved.find("rogpsCompulsiveConversion")) << visible(saved);
  // The next start serves what this one did.
  RelayProcess again({programUnderTest().program, {"-c", path}, path, ""}, saved);
  again.start();
  ASSERT_TRUE(again.waitListening(port)) << again.stderrText();
  TestClient client;
  ASSERT_TRUE(client.connectTo(port));
  EXPECT_FALSE(client.closedByPeer(300)) << "127.0.0.1 is still let in";
  client.closeGracefully();
  EXPECT_EQ(0, again.stop());
}

TEST_F(ServiceEndToEnd, APortThatCannotBeTakenAtAReloadKeepsTheOldOne) {
  if (wine()) GTEST_SKIP() << kLinuxOnly;
  int port = freePort();
  int taken = freePort();
  // Taken before the relay starts and held to the end, so the reload is certain to find the port
  // in use.
  PortBlocker blocker(taken);
  ASSERT_TRUE(blocker.ok());
  RelayProcess relay(settingsFor(port));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted));
  // The answer is still the success line: only the port is left as it was, the rest of the file is
  // taken.
  reload(relay, settingsFor(taken, "maxsocket=7\r\n"), kReloaded);
  // Searched as one text, so the bind error must stand directly before the line that names both
  // ports.
  EXPECT_NE(std::string::npos,
            relay.readLog().find("Error:ローカルアドレスとソケット関連付けに失敗。\r\nError:ポート" +
                                 std::to_string(taken) + "で待ち受けられません。ポート" +
                                 std::to_string(port) + "のまま続けます。\r\n"))
      << visible(relay.readLog());
  TestClient client;
  EXPECT_TRUE(client.connectTo(port));
  client.closeGracefully();
  EXPECT_EQ(0, relay.stop());
  // The host's port stays in the file for the next start.
  EXPECT_EQ(std::to_string(taken), iniValue(relay.settingsPath(), "set", "port"));
  EXPECT_EQ("7", iniValue(relay.settingsPath(), "set", "maxsocket"));
}

// The close saves the settings, and a host's edit made meanwhile must stand:
// the file is read again first, its line ends kept, and only missing keys added.
TEST_F(ServiceEndToEnd, AnEditMadeWhileTheRelayRunsSurvivesTheClose) {
  if (wine()) GTEST_SKIP() << kLinuxOnly;
  int port = freePort();
  // LF line ends, unlike settingsFor, so a save that changed them to CRLF would show below.
  RelayProcess relay("[set]\nport=" + std::to_string(port) + "\n");
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted));
  // No signal follows, so the edit must come through the close alone.
  writeFile(relay.settingsPath(),
            "[set]\nport=" + std::to_string(port) + "\nmaxsocket=9\n[detail]\nrogps=0\n");
  EXPECT_EQ(0, relay.stop());
  const std::string saved = relay.readSettings();
  EXPECT_EQ("9", iniValue(relay.settingsPath(), "set", "maxsocket")) << visible(saved);
  EXPECT_EQ("0", iniValue(relay.settingsPath(), "detail", "rogps")) << visible(saved);
  // aconavi is in neither version written above, so the close must have added it.
  EXPECT_EQ("1", iniValue(relay.settingsPath(), "detail", "aconavi")) << "missing keys are added";
  EXPECT_EQ(std::string::npos, saved.find('\r')) << "LF only, as the host keeps it: " << visible(saved);
}

TEST_F(ServiceEndToEnd, TheLogGoesToStderrForTheJournal) {
  if (wine()) GTEST_SKIP() << kLinuxOnly;
  for (bool byOption : {true, false}) {
    int port = freePort();
    TempDir state;
    RelayLayout layout{programUnderTest().program,
                       byOption ? std::vector<std::string>{"--log-stderr", "-c", state.path("k.ini")}
                                : std::vector<std::string>{"-c", state.path("k.ini")},
                       state.path("k.ini"), ""};
    RelayProcess relay(layout, settingsFor(port));
    if (!byOption) relay.setEnvironment("JOURNAL_STREAM", "8:12345");
    relay.start();
    ASSERT_TRUE(relay.waitForLog(kServerStarted)) << byOption;
    TestClient client;
    ASSERT_TRUE(client.connectTo(port));
    ASSERT_TRUE(relay.waitForLog(kConnected));
    client.closeGracefully();
    ASSERT_TRUE(relay.waitForLog(kClosed));
    EXPECT_EQ(0, relay.stop());
    std::string err = relay.stderrText();
    // The journal's client lines name the port too, and why the client went.
    const char8_t* lines[] = {u8"<6>KESTRO 0.5β起動\n",
                              u8"<6>サーバー起動\n",
                              u8"<6>クライアント接続(127.0.0.1:",
                              u8"<6>クライアント終了(127.0.0.1:",
                              u8") (peer closed)\n",
                              u8"<6>サーバー終了\n",
                              u8"<6>KESTRO 0.5β終了\n"};
    size_t at = 0;
    for (const char8_t* line : lines) {
      size_t found = err.find(utf8(line), at);
      EXPECT_NE(std::string::npos, found) << byOption << ": " << utf8(line) << " in order in\n" << err;
      if (found != std::string::npos) at = found;
    }
    // The file is as it always was.
    EXPECT_EQ(visible(std::string(kStarted) + kServerStarted + kConnected + kClosed +
                      kServerStopped + kEnded),
              visible(relay.readLog()))
        << byOption;
  }
}

TEST_F(ServiceEndToEnd, ABoxTextAppearsOnceInTheJournalAndInTheLog) {
  if (wine()) GTEST_SKIP() << kLinuxOnly;
  int port = freePort();
  PortBlocker blocker(port);
  ASSERT_TRUE(blocker.ok());
  TempDir state;
  RelayProcess relay({programUnderTest().program, {"--log-stderr", "-c", state.path("k.ini")},
                      state.path("k.ini"), ""},
                     settingsFor(port));
  relay.start();
  EXPECT_EQ(1, relay.waitExit());
  std::string err = relay.stderrText();
  EXPECT_EQ(1, countOf(err, utf8(u8"ローカルアドレスとソケット関連付けに失敗。"))) << err;
  // The journal's line says why; the log's line does not.
  EXPECT_EQ(
      1, countOf(err, utf8(u8"<3>Error: ローカルアドレスとソケット関連付けに失敗。") +
                          " (bind 0.0.0.0:" + std::to_string(port) + ": Address already in use)\n"))
      << err;
  EXPECT_EQ(visible(std::string(kStarted) + "Error:ローカルアドレスとソケット関連付けに失敗。\r\n" + kEnded),
            visible(relay.readLog()));
}

// Before a party's first start under the unit nothing is there yet, not even
// its state folder, which the service manager makes at the start.
TEST_F(ServiceEndToEnd, CheckBeforeAPartysFirstStartNeedsNoStateFolder) {
  if (wine()) GTEST_SKIP() << kLinuxOnly;
  TempDir state;
  CheckRun check = runCheck(state.path("guild/kestro.ini"));
  EXPECT_EQ(0, check.code) << check.out << check.err;
  EXPECT_NE(std::string::npos, check.out.find("start: serves the defaults")) << check.out;
  EXPECT_NE(std::string::npos, check.out.find("does not exist yet")) << check.out;
  EXPECT_FALSE(fileExists(state.path("guild"))) << "--check makes nothing";
}

// [CharServers] and [JobClass] are matched byte for byte against what the
// tools send, in Shift-JIS: --check says how many entries each holds, and
// names the lines written otherwise (UTF-8 most often) with the way to
// convert them. Such lines are served as they are: the status stays 0.
TEST_F(ServiceEndToEnd, CheckCountsTheNameTablesAndNamesTextNoToolSends) {
  if (wine()) GTEST_SKIP() << kLinuxOnly;
  TempDir state;
  const std::string path = state.path("kestro.ini");
  const std::string tables = "[CharServers]\r\n;Chaos=ch\r\nChaos=ch\r\nch=Chaos\r\n";
  struct Row {
    const char* name;
    std::string file;
    const char* servers;  // --check's lines for the two tables
    const char* jobs;
    std::vector<std::string> warnings;  // on stderr, in this order; none: no warning
  };
  const std::string iconv = "iconv -f UTF-8 -t CP932 kestro.ini.utf8 > " + path + "\n";
  const Row rows[] = {
      {"no tables",
       settingsFor(5963),
       "server names: none (no [CharServers] section)\n",
       "job classes: none (no [JobClass] section)\n",
       {}},
      {"Shift-JIS tables",
       settingsFor(5963) + "\r\n" + tables + "[JobClass]\r\n騎=7\r\n7=騎\r\n",
       "server names: [CharServers], 2 entries\n",
       "job classes: [JobClass], 2 entries\n",
       {}},
      {"a job table written in UTF-8",
       settingsFor(5963) + "\r\n" + tables + "[JobClass]\r\n" +
           utf8(u8"騎=7\r\n7=騎\r\n剣士=1\r\n"),
       "server names: [CharServers], 2 entries\n",
       "job classes: [JobClass], 3 entries\n",
       {"kestro: warning: [JobClass] lines 10, 11, 12: written in UTF-8, not Shift-JIS",
        "kestro: the file must be Shift-JIS: convert a UTF-8 copy of it into place with " + iconv}},
      {"a lone lead byte and a UTF-8 server",
       settingsFor(5963) + "\r\n[CharServers]\n" + utf8(u8"カオス") +
           "=ka\n[JobClass]\n1=\x8c\n\x8c\x95=1\n",
       "server names: [CharServers], 1 entry\n",
       "job classes: [JobClass], 2 entries\n",
       {"kestro: warning: [CharServers] line 6: written in UTF-8, not Shift-JIS",
        "kestro: warning: [JobClass] line 8: not Shift-JIS: no tool's name matches them\n",
        "kestro: the file must be Shift-JIS: convert a UTF-8 copy of it into place with " + iconv}},
      {"only a byte no encoding has",
       settingsFor(5963) + "\r\n[JobClass]\n\xff=1\n",
       "server names: none",
       "job classes: [JobClass], 1 entry\n",
       {"kestro: warning: [JobClass] line 6: not Shift-JIS"}},
  };
  for (const Row& row : rows) {
    writeFile(path, row.file);
    CheckRun check = runCheck(path);
    EXPECT_EQ(0, check.code) << row.name << check.out << check.err;
    EXPECT_NE(std::string::npos, check.out.find(row.servers)) << row.name << ": " << check.out;
    EXPECT_NE(std::string::npos, check.out.find(row.jobs)) << row.name << ": " << check.out;
    size_t at = 0;
    for (const std::string& warning : row.warnings) {
      at = check.err.find(warning, at);
      EXPECT_NE(std::string::npos, at) << row.name << ": " << warning << "\n" << check.err;
      if (at == std::string::npos) break;
    }
    EXPECT_EQ(row.warnings.size(), static_cast<size_t>(countOf(check.err, "kestro: ")))
        << row.name << ": " << check.err;
    EXPECT_NE(std::string::npos, check.out.find("start: serves this file\nreload: ")) << row.name;
  }
}

// Root's edits under the service manager's dynamic user: a file put in the
// state folder's settings path by root stays root's, which the relay cannot
// save (or read), while --check as root reads it as well as ever. It says so
// without failing, and where to read how to give the file back.
TEST_F(ServiceEndToEnd, CheckAsRootWarnsOfASettingsFileTheRelaysUserCannotSaveOrRead) {
  if (wine()) GTEST_SKIP() << kLinuxOnly;
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
  TempDir state;
  const std::string folder = state.path("raid");
  const std::string path = folder + "/kestro.ini";
  std::filesystem::create_directory(folder);
  const uid_t relay = 65534;  // the dynamic user stands for any user not root
  ASSERT_EQ(0, chown(folder.c_str(), relay, relay));
  const std::string guide = "; see \"Changing the settings: reload\" in hosts.md\n";
  struct Row {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string warning;  // empty: none
  };
  const Row rows[] = {
      {"the relay's file", relay, relay, 0600, ""},
      {"the relay's file, read by all", relay, relay, 0644, ""},
      {"root's file, 0644", 0, 0, 0644,
       "warning: " + path +
           " is owned by uid 0, its folder by uid 65534: the relay cannot save it at its stop" +
           guide},
      {"root's file, 0600", 0, 0, 0600,
       "warning: " + path +
           " is owned by uid 0, its folder by uid 65534, and uid 65534 may not read it (mode "
           "0600): the "
           "relay can neither read it nor save it" +
           guide},
      {"the relay's file without its read bit", relay, relay, 0204,
       "warning: " + path + ": uid 65534 may not read it (mode 0204): the relay cannot read it" +
           guide},
  };
  for (const Row& row : rows) {
    writeFile(path, settingsFor(5963));
    ASSERT_EQ(0, chown(path.c_str(), row.uid, row.gid));
    ASSERT_EQ(0, chmod(path.c_str(), row.mode));
    CheckRun check = runCheck(path);
    EXPECT_EQ(0, check.code) << row.name << check.out << check.err;
    EXPECT_NE(std::string::npos, check.out.find("port: 5963\n")) << row.name << check.out;
    EXPECT_NE(std::string::npos,
              check.out.find("start: serves this file\nreload: takes this file\n"))
        << row.name << check.out;
    if (row.warning.empty())
      EXPECT_EQ("", check.err) << row.name;
    else
      EXPECT_EQ("kestro: " + row.warning, check.err) << row.name;
  }
  // A link in the state folder stands for the file it names, in that file's
  // own folder, where the save puts its file.
  const std::string elsewhere = state.path("kept.ini");
  std::filesystem::remove(path);
  writeFile(elsewhere, settingsFor(5963));
  std::filesystem::create_symlink(elsewhere, path);
  ASSERT_EQ(0, chown(elsewhere.c_str(), relay, relay));
  CheckRun check = runCheck(path);
  EXPECT_EQ(0, check.code) << check.out << check.err;
  EXPECT_NE(std::string::npos, check.err.find(" is owned by uid 65534, its folder by uid 0"))
      << check.err;
}

// One command makes a new party's file on its own port; --check reads it as
// a start would, and neither opens a log, binds or writes anything else.
TEST_F(ServiceEndToEnd, InitMakesAPartyFileAndCheckReadsIt) {
  if (wine()) GTEST_SKIP() << kLinuxOnly;
  TempDir state;
  const std::string path = state.path("party2.ini");
  auto run = [&](std::vector<std::string> arguments, std::string* out = nullptr,
                 std::string* err = nullptr) {
    // A fresh process for each command. The empty settings string makes the constructor write
    // nothing, so the file at path is the command's own work.
    RelayProcess command({programUnderTest().program, std::move(arguments), path, ""}, "");
    command.start();
    int code = command.waitExit();
    // Copied before the return, because the destructor deletes the directory holding both output
    // files.
    if (out != nullptr) *out = command.stdoutText();
    if (err != nullptr) *err = command.stderrText();
    return code;
  };
  int port = freePort();
  std::string out, err;
  ASSERT_EQ(0, run({"--init", std::to_string(port), "--settings", path}, &out, &err)) << err;
  const std::string made = readFile(path);
  const char* keys[][3] = {{"set", "port", ""},          {"set", "maxsocket", "5"},
                           {"detail", "mutualconect", "1"}, {"detail", "rogps", "1"},
                           {"detail", "ragpos", "1"},      {"detail", "aconavi", "1"},
                           {"detail", "MapToMapjpSession", ""}, {"detail", "MapjpToMapIni", ""}};
  for (const auto& key : keys) {
    std::string expected = std::string(key[1]) == "port" ? std::to_string(port) : key[2];
    EXPECT_EQ(expected, iniValue(path, key[0], key[1])) << key[1] << visible(made);
  }
  EXPECT_EQ(std::string::npos, made.find("allow")) << "only what a first close writes";
  // A different port from the first, so a file written over would no longer equal the bytes in
  // made.
  EXPECT_EQ(1, run({"--init", "6000", "--settings", path}, nullptr, &err));
  EXPECT_NE(std::string::npos, err.find("exists already")) << err;
  EXPECT_EQ(made, readFile(path)) << "an existing file is never written over";

  struct stat before {};
  stat(path.c_str(), &before);
  ASSERT_EQ(0, run({"--check", "--settings", path}, &out, &err)) << err;
  EXPECT_NE(std::string::npos, out.find("port: " + std::to_string(port) + "\n")) << out;
  EXPECT_NE(std::string::npos, out.find("clients: at most 5\n")) << out;
  struct stat after {};
  stat(path.c_str(), &after);
  // Catches a rewrite with the same bytes, which the comparison of contents can't.
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(made, readFile(path));
  EXPECT_FALSE(fileExists(state.path("party2.log"))) << "no log";

  // What a start would refuse, --check refuses too.
  struct Row {
    const char* name;
    std::string settings;  // empty: a folder in the file's place
    int exitCode;
    const char8_t* says;
  };
  // /33 is past the 32 bits of an IPv4 address. The last two rows differ in log=0 alone: both have
  // a folder where the log would be, and only the one that opens it is refused.
  const Row rows[] = {
      {"malformed allow list", settingsFor(port, "allow=10.0.0.1/33\r\n"), 1,
       u8"allowの指定が正しくありません(10.0.0.1/33)"},
      {"a folder", "", 1, u8"通常のファイルではありません"},
      {"a log that cannot be opened", settingsFor(port), 1, u8"logファイルが開けませんでした。"},
      {"no log, so no log to open", settingsFor(port, "log=0\r\n"), 0, u8"log: none"},
  };
  for (const Row& row : rows) {
    // Each row starts without the file or folder of the one before.
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(state.path("party2.log"));
    if (row.settings.empty())
      std::filesystem::create_directory(path);
    else
      writeFile(path, row.settings);
    // The row's name decides: a name containing log gets a folder in the log's place. Renaming a
    // row can thus change what it tests.
    if (std::string(row.name).find("log") != std::string::npos)
      std::filesystem::create_directory(state.path("party2.log"));
    EXPECT_EQ(row.exitCode, run({"--check", "-c", path}, &out, &err)) << row.name;
    EXPECT_NE(std::string::npos, (out + err).find(utf8(row.says))) << row.name << ": " << out << err;
  }
  // The file made by --init is served as it stands.
  std::filesystem::remove_all(path);
  // The last row left a folder here, which would stop the start below from opening its log.
  std::filesystem::remove_all(state.path("party2.log"));
  ASSERT_EQ(0, run({"--init", std::to_string(port), "-c", path}));
  RelayProcess relay({programUnderTest().program, {"-c", path}, path, ""}, "");
  relay.start();
  EXPECT_TRUE(relay.waitListening(port)) << relay.stderrText();
  EXPECT_EQ(0, relay.stop());
}

}  // namespace
