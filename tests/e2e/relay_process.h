// End-to-end fixtures: the real relay program started in a directory of its
// own (the Linux daemon natively, or the Windows program under Wine), and
// real TCP clients on 127.0.0.1, both through the test kit (tools/kit).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

struct ProgramRun;

// Which program the suite drives: KESTRO_E2E_PROGRAM names it, and
// KESTRO_E2E_WINE=1 runs it through the Wine wrapper KESTRO_E2E_WINE_RUN.
struct ProgramUnderTest {
  std::string program;
  bool wine;
  std::string wineRun;
};
const ProgramUnderTest& programUnderTest();

// A port nobody listens on right now.
int freePort();

// Waits until `port` is this process's to use: no other test process on the
// machine has claimed it, and nothing listens on it any more (a first run
// must use the default port, which a relay of another test run may hold for
// a while); false on timeout.
bool waitUntilPortFree(int port, int timeoutMs = 180000);

// A program run where it lies (an installed or unpacked copy), with its own
// arguments, and the settings path it will use.
struct RelayLayout {
  std::string program;
  std::vector<std::string> arguments;
  std::string settingsPath;
  std::string workingDirectory;  // empty: the fixture's fresh directory
};

class RelayProcess {
 public:
  // A fresh directory holding a copy of the program, and `settings` (bytes of
  // the settings file, none when empty).
  explicit RelayProcess(const std::string& settings);
  // The program of `layout` where it is; a fresh directory is only its
  // working directory. `settings` goes to the layout's settings path.
  RelayProcess(const RelayLayout& layout, const std::string& settings);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  void start();
  // Linux only: starts with descriptor 0 closed, as a service manager may.
  void startWithoutStandardInput();
  // Linux only: a variable of the program's environment (NOTIFY_SOCKET,
  // JOURNAL_STREAM), which the program otherwise does not get.
  void setEnvironment(const std::string& name, const std::string& value) {
    environment_.emplace_back(name, value);
  }
  // Linux only: the program's stdout or stderr is this descriptor (the
  // test's end of a pipe or socket) instead of a file in its directory.
  void setStandardOutput(int fd) { standardOutput_ = fd; }
  void setStandardError(int fd) { standardError_ = fd; }
  // The program runs inside `space`, a namespace of a LabNetwork
  // (e2e/router_lab.h), instead of the machine's own network. A relay whose
  // settings turn `upnp` on is started nowhere else: start() refuses it, and
  // the test fails.
  void runInLab(const std::string& space) { lab_ = space; }
  // Linux only: the program starts with at most this many descriptors.
  void limitDescriptors(int count) { descriptorLimit_ = count; }
  // Sends a signal to the program (under Wine, to the Windows program's own
  // process, which the Wine loader becomes).
  void signal(int number);
  // Waits until the relay accepts connections on the port; false on timeout
  // or when the program ended first.
  bool waitListening(int port, int timeoutMs = 20000);
  // Waits until the log holds `text`; false on timeout or when the program
  // ended first.
  bool waitForLog(const std::string& text, int timeoutMs = 20000);
  // Waits until the program's stderr holds `text` `count` times; false on
  // timeout or when the program ended first.
  bool waitForStderr(const std::string& text, int count = 1, int timeoutMs = 20000);
  // Asks for the graceful close (SIGTERM / WM_CLOSE) and waits for the end.
  // Returns the exit code, or -1 when it had to be killed.
  int stop(int timeoutMs = 20000);
  // Waits for the program to end by itself; the exit code or -1 on timeout.
  int waitExit(int timeoutMs = 20000);
  bool running();

  // Answers the next message box (Windows: found by its caption under Xvfb
  // and confirmed with Enter; Linux: it is a stderr line and needs nothing).
  // Returns false when no box appeared in time.
  bool answerMessageBox(const char* caption, int timeoutMs = 20000);

  std::string settingsPath() const { return settingsPath_; }
  // The log beside the settings file: a final ".ini" replaced by ".log"
  // (under Wine the last three characters, whatever they are), or ".log"
  // appended.
  std::string logPath() const;
  std::string readLog() const;
  std::string readSettings() const;
  std::string stderrText() const;
  std::string stdoutText() const;
  const std::string& dir() const { return dir_; }

 private:
  void makeWorkingDirectory();
  void writeSettings(const std::string& settings);

  std::string dir_;
  std::string program_;
  std::vector<std::string> arguments_;
  std::string settingsPath_;
  std::string workingDirectory_;
  // The program's process once started (the kit's launcher).
  std::unique_ptr<ProgramRun> process_;
  bool closeStandardInput_ = false;
  int descriptorLimit_ = 0;
  int standardOutput_ = -1;
  int standardError_ = -1;
  std::vector<std::pair<std::string, std::string>> environment_;
  std::string lab_;
};

class TestClient {
 public:
  TestClient() = default;
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // A receiveBuffer above 0 fixes the receive buffer before connecting, so
  // that a tool that reads slowly soon leaves the relay's sends waiting. A
  // fromAddress (another loopback address, "127.0.0.2") is the address the
  // relay sees and logs for the tool.
  bool connectTo(int port, int receiveBuffer = 0, const char* fromAddress = nullptr);
  // What the system reports as the socket's receive buffer (SO_RCVBUF).
  int receiveBufferSize() const;
  // The bytes that have come and wait to be read (nothing is read).
  int queuedBytes() const;
  bool sendBytes(const std::string& bytes);
  // Everything that arrives until `quietMs` pass without a byte, waiting at
  // most timeoutMs for the first byte. Empty when nothing came.
  std::string receiveBurst(int timeoutMs = 3000, int quietMs = 250);
  // The next whole message of one family, read with the family's framing:
  // RO-GPS and AcoNavi messages end in \x02, RagPos carries its length.
  std::string receiveRoGpsMessage(int timeoutMs = 4000);
  std::string receiveRagPosMessage(int timeoutMs = 4000);
  // What has come, at most `most` bytes, taken by one receive without waiting
  // (empty when nothing has come).
  std::string receiveAtMost(size_t most);
  // True when the relay closed the connection (end of stream or reset)
  // within the time.
  bool closedByPeer(int timeoutMs = 4000);
  // Ends the connection the way a tool does when it quits: no more sending,
  // everything still coming read, then closed. No reset, so the relay logs an
  // ordinary close on every platform.
  void closeGracefully(int timeoutMs = 4000);
  // Ends the connection with a reset, as a tool that crashes or loses its
  // network does: the relay's next send to it fails.
  void reset();
  void close();

 private:
  bool readSome(std::string& into, int timeoutMs);
  int fd_ = -1;
  std::string pending_;
};

// Reads one key of an INI text the way the relay's settings services do.
std::string iniValue(const std::string& path, const char* section, const char* key);
