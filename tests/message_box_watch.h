// Catches the message boxes shown while it lives. On Windows a thread finds
// each box of this process, reads its caption and text and presses OK (so a
// test never hangs on one); on Linux a box is a line on stderr, which is
// captured. Texts come back in UTF-8 on both platforms, for comparison with
// u8"" literals.
#pragma once

#include <string>
#include <vector>

struct SeenMessageBox {
  std::string caption;
  std::string text;
  // Linux: the reason the console line adds after the text, "caption: text
  // (reason)"; always empty on Windows, whose box shows the text alone.
  std::string reason;
};

class MessageBoxWatch {
 public:
  // Windows: the boxes of another process when its id is given (0: this
  // one). Linux: always this process's stderr.
  explicit MessageBoxWatch(unsigned long process = 0);
  ~MessageBoxWatch();
  MessageBoxWatch(const MessageBoxWatch&) = delete;
  MessageBoxWatch& operator=(const MessageBoxWatch&) = delete;

  // Stops watching and returns every box seen, in order.
  std::vector<SeenMessageBox> finish();

 private:
  struct State;
  State* state_;
};

// A u8"" literal as a std::string of its UTF-8 bytes.
inline std::string utf8(const char8_t* text) { return reinterpret_cast<const char*>(text); }
