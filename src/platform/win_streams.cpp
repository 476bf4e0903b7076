#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/interrupt.h"
#include "platform/streams.h"
#include "platform/win_text.h"

namespace platform {
namespace {

// Once the run was asked to stop, how long a write still waits for a reader that does not
// take the bytes: what a reader keeps up with still goes out, and a full pipe nobody reads
// cannot keep the process from ending.
constexpr DWORD kWindDownMs = 3000;

// The thread whose write to a standard stream is under way, and whether the wind-down's time
// for writes is over.
std::atomic<HANDLE> writingThread{nullptr};
std::atomic<bool> windDownOver{false};

// Waits for the run to be asked to stop, gives the writes their time, then cancels whatever
// write is still waiting, and every one after it. Started by the first write to a pipe.
void watchWrites() {
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      waitUntil(std::chrono::steady_clock::time_point::max());
      Sleep(kWindDownMs);
      windDownOver.store(true);
      for (;;) {
        if (HANDLE thread = writingThread.load()) CancelSynchronousIo(thread);
        Sleep(50);
      }
    }).detach();
  });
}

// This thread's handle, for the watcher to cancel its write.
HANDLE currentThread() {
  thread_local HANDLE self = [] {
    HANDLE duplicate = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &duplicate, 0,
                    FALSE, DUPLICATE_SAME_ACCESS);
    return duplicate;
  }();
  return self;
}

HANDLE stdHandle(int fd) {
  switch (fd) {
    case 0:
      return GetStdHandle(STD_INPUT_HANDLE);
    case 1:
      return GetStdHandle(STD_OUTPUT_HANDLE);
    case 2:
      return GetStdHandle(STD_ERROR_HANDLE);
    default:
      return INVALID_HANDLE_VALUE;
  }
}

std::string streamErrorText(DWORD code) {
  switch (code) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:  // the reading end of the pipe is closed
      return "broken pipe";
    case ERROR_INVALID_HANDLE:
      return "bad file descriptor";
    default:
      return windowsErrorText(code);
  }
}

// A console takes UTF-16 text; pipes and files take the bytes as they are.
bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode);
}

}  // namespace

base::Result<std::size_t> FdReader::read(char* buf, std::size_t n) {
  HANDLE handle = stdHandle(fd_);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return std::size_t{0};
  DWORD got = 0;
  DWORD want = n > 1u << 30 ? 1u << 30 : static_cast<DWORD>(n);
  if (!ReadFile(handle, buf, want, &got, nullptr)) {
    DWORD code = GetLastError();
    // The writing end of a pipe was closed: the end of the input.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
    return base::Error("read standard input: " + streamErrorText(code));
  }
  return static_cast<std::size_t>(got);
}

bool FdReader::isTerminal() { return isConsole(stdHandle(fd_)); }

base::Result<std::string> FdReader::readHiddenLine(const std::function<void()>& echoOff) {
  HANDLE handle = stdHandle(fd_);
  DWORD shown = 0;
  if (!isConsole(handle) || !GetConsoleMode(handle, &shown)) {
    return base::Error("read standard input: not a terminal");
  }
  // Line input with Ctrl+C handled by the system, without echo.
  DWORD hidden =
      (shown & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  if (!SetConsoleMode(handle, hidden)) {
    return base::Error("read standard input: " + streamErrorText(GetLastError()));
  }
  // The echo comes back on every way out, and what was typed and not yet read goes with it.
  struct Restore {
    HANDLE handle;
    DWORD shown;
    ~Restore() {
      (void)FlushConsoleInputBuffer(handle);
      (void)SetConsoleMode(handle, shown);
    }
  } restore{handle, shown};
  if (echoOff) echoOff();
  const base::Error tooLong("read standard input: the line is too long");
  auto finished = [&](const std::wstring& typed) -> base::Result<std::string> {
    std::string text = narrow(typed);
    if (text.size() > kMaxHiddenLine) return tooLong;
    return text;
  };
  std::wstring line;
  while (interruption() == 0) {
    wchar_t buf[256];
    DWORD got = 0;
    // Ctrl+C ends a read in line mode: the console's handler notes the interruption.
    if (!ReadConsoleW(handle, buf, 256, &got, nullptr)) {
      if (interruption() != 0) break;
      return base::Error("read standard input: " + streamErrorText(GetLastError()));
    }
    if (got == 0) {
      if (interruption() != 0) break;
      return finished(line);
    }
    line.append(buf, got);
    std::size_t end = line.find(L'\n');
    if (end != std::wstring::npos) {
      line.resize(end);
      if (!line.empty() && line.back() == L'\r') line.pop_back();
    }
    if (line.size() > kMaxHiddenLine) return tooLong;
    if (end != std::wstring::npos) return finished(line);
  }
  base::Facts facts;
  facts.interrupted = true;
  return base::Error("interrupted", facts);
}

base::Error FdWriter::write(std::string_view data) {
  HANDLE handle = stdHandle(fd_);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return base::Error("write " + name_ + ": " + streamErrorText(ERROR_INVALID_HANDLE));
  }
  if (isConsole(handle)) {
    std::wstring text = widen(data);
    std::wstring_view rest = text;
    while (!rest.empty()) {
      DWORD put = 0;
      DWORD want = rest.size() > 1u << 16 ? 1u << 16 : static_cast<DWORD>(rest.size());
      if (!WriteConsoleW(handle, rest.data(), want, &put, nullptr) || put == 0) {
        return base::Error("write " + name_ + ": " + streamErrorText(GetLastError()));
      }
      rest.remove_prefix(put);
    }
    return {};
  }
  // A pipe's reader may stop reading: a stopping run then gives the write its time and no more.
  const bool pipe = GetFileType(handle) == FILE_TYPE_PIPE;
  if (pipe) watchWrites();
  while (!data.empty()) {
    if (pipe && windDownOver.load()) return base::Error("write " + name_ + ": interrupted");
    DWORD put = 0;
    DWORD want = data.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(data.size());
    if (pipe) writingThread.store(currentThread());
    BOOL written = WriteFile(handle, data.data(), want, &put, nullptr);
    DWORD code = written ? ERROR_SUCCESS : GetLastError();
    if (pipe) writingThread.store(nullptr);
    if (!written) {
      if (code == ERROR_OPERATION_ABORTED) return base::Error("write " + name_ + ": interrupted");
      return base::Error("write " + name_ + ": " + streamErrorText(code));
    }
    data.remove_prefix(put);
  }
  return {};
}

// A console that does not take the erasure of a line (before Windows 10) shows no status.
bool FdWriter::isTerminal() {
  HANDLE handle = stdHandle(fd_);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !isConsole(handle) ||
      !GetConsoleMode(handle, &mode)) {
    return false;
  }
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

}  // namespace platform
