/*
 * Implements the watch twice. On Windows a thread polls for message boxes, records each one and
 * presses OK; elsewhere stderr is captured, and finish() splits it into boxes. Both keep their
 * results in State, which the constructor creates and the destructor deletes after calling
 * finish(). A repeated finish() returns the same list again.
 */
#include "message_box_watch.h"

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// The length -1 converts up to and including the terminating zero. 2048 wide characters need at
// most 3 bytes each, hence 6144. If a conversion fails, the bytes come back unconverted.
std::string toUtf8(const char* shiftJis) {
  wchar_t wide[2048];
  int n = MultiByteToWideChar(932, 0, shiftJis, -1, wide, 2048);
  if (n <= 0) return shiftJis;
  char out[6144];
  int m = WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, sizeof out, nullptr, nullptr);
  return m > 0 ? std::string(out) : std::string(shiftJis);
}

struct FindContext {
  DWORD process;
  HWND found;
};

// Returning FALSE ends EnumWindows, so one pass finds at most one box. It must be a visible dialog
// of the watched process that has the control 0xFFFF, from which the watcher reads the text.
BOOL CALLBACK findBox(HWND window, LPARAM parameter) {
  auto* context = reinterpret_cast<FindContext*>(parameter);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  char className[32];
  if (process == context->process && GetClassNameA(window, className, sizeof className) &&
      lstrcmpA(className, "#32770") == 0 && IsWindowVisible(window) &&
      GetDlgItem(window, 0xFFFF) != nullptr) {
    context->found = window;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

struct MessageBoxWatch::State {
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::vector<SeenMessageBox> seen;
  std::thread watcher;
};

MessageBoxWatch::MessageBoxWatch(unsigned long process) : state_(new State) {
  DWORD watched = process != 0 ? static_cast<DWORD>(process) : GetCurrentProcessId();
  // The thread holds the state pointer, which stays valid because the destructor joins the thread
  // before deleting it.
  state_->watcher = std::thread([state = state_, watched] {
    while (!state->stop) {
      FindContext context{watched, nullptr};
      EnumWindows(findBox, reinterpret_cast<LPARAM>(&context));
      if (context.found != nullptr) {
        char caption[512] = "", text[2048] = "";
        GetWindowTextA(context.found, caption, sizeof caption);
        GetDlgItemTextA(context.found, 0xFFFF, text, sizeof text);
        {
          // Recorded before OK is posted, so the box is in the list before its caller can go on.
          std::lock_guard<std::mutex> guard(state->lock);
          state->seen.push_back({toUtf8(caption), toUtf8(text), ""});
        }
        // Posting does not wait for the box to close; the loop below does, for about 2 seconds at
        // most (200 times 10 ms).
        PostMessageA(context.found, WM_COMMAND, IDOK, 0);
        // Wait for it to go, so it is not read twice.
        for (int i = 0; i < 200 && IsWindow(context.found) && IsWindowVisible(context.found); ++i)
          Sleep(10);
      }
      Sleep(20);
    }
  });
}

std::vector<SeenMessageBox> MessageBoxWatch::finish() {
  // After the first join the thread is no longer joinable, so later calls only copy the list.
  if (state_->watcher.joinable()) {
    state_->stop = true;
    state_->watcher.join();
  }
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->seen;
}

// finish() must come first: the thread uses state_, and destroying a joinable std::thread ends the
// program.
MessageBoxWatch::~MessageBoxWatch() {
  finish();
  delete state_;
}

#else
#include <gtest/gtest.h>

struct MessageBoxWatch::State {
  bool capturing = false;
  std::vector<SeenMessageBox> seen;
};

MessageBoxWatch::MessageBoxWatch(unsigned long) : state_(new State) {
  // Google Test allows one stderr capture at a time, so two watches must not overlap.
  testing::internal::CaptureStderr();
  state_->capturing = true;
}

std::vector<SeenMessageBox> MessageBoxWatch::finish() {
  if (state_->capturing) {
    state_->capturing = false;
    std::string output = testing::internal::GetCapturedStderr();
    size_t start = 0;
    while (start < output.size()) {
      size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      std::string line = output.substr(start, end - start);
      size_t colon = line.find(": ");
      if (colon != std::string::npos) {
        SeenMessageBox box{line.substr(0, colon), line.substr(colon + 2), ""};
        // The program's texts put no space before a parenthesis; the reason's
        // parentheses follow one.
        size_t open = box.text.rfind(" (");
        if (open != std::string::npos && box.text.back() == ')') {
          // For "no (x)", 6 bytes with " (" at 2, the reason is 6 - 2 - 3 = 1 byte, "x", and the
          // text is cut to "no".
          box.reason = box.text.substr(open + 2, box.text.size() - open - 3);
          box.text.resize(open);
        }
        state_->seen.push_back(box);
      }
      start = end + 1;
    }
  }
  return state_->seen;
}

// Without finish() the capture would stay active after the watch is gone.
MessageBoxWatch::~MessageBoxWatch() {
  finish();
  delete state_;
}
#endif
