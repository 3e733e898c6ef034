// A keeper's named pipe as a connection of the Windows layer: overlapped
// reads and writes, and waits on their events beside a socket's.
#include <winsock2.h>
// After winsock2.h:
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "artpull/certificate_win32.h"
#include "artpull/conn_win32.h"
#include "artpull/fault.h"
#include "artpull/net.h"
#include "artpull/stop.h"

namespace artpull::net {
namespace {

constexpr DWORD kPipeChunk = 64 * 1024;
constexpr DWORD kPipeCloseWait = 1000;  // ms for a last write to leave

bool pipe_gone(DWORD err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA;
}

// A read is kept under way whenever none is, so that its event says when
// bytes come; false when the pipe has ended.
bool start_pipe_read(Win32Conn& w) {
  if (w.read_pending) return true;
  w.read_buf.resize(kPipeChunk);
  if (::ReadFile(w.pipe, w.read_buf.data(), kPipeChunk, nullptr, &w.reading) ||
      ::GetLastError() == ERROR_IO_PENDING) {
    w.read_pending = true;
    return true;
  }
  const DWORD err = ::GetLastError();
  if (pipe_gone(err)) return false;
  fault("reading from the keeper: " + error_text(err));
}

}  // namespace

long pipe_read(Win32Conn& w, char* buf, std::size_t cap) {
  if (w.plain_pos == w.plain.size()) {
    if (!start_pipe_read(w)) return 0;
    DWORD got = 0;
    if (!::GetOverlappedResult(w.pipe, &w.reading, &got, FALSE)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_IO_INCOMPLETE) return kWouldBlock;
      w.read_pending = false;
      if (pipe_gone(err)) return 0;
      fault("reading from the keeper: " + error_text(err));
    }
    w.read_pending = false;
    if (got == 0) return kWouldBlock;  // a zero-length message, not the end
    w.plain.assign(w.read_buf.data(), got);
    w.plain_pos = 0;
  }
  const std::size_t n = std::min(cap, w.plain.size() - w.plain_pos);
  std::memcpy(buf, w.plain.data() + w.plain_pos, n);
  w.plain_pos += n;
  if (w.plain_pos == w.plain.size()) {
    w.plain.clear();
    w.plain_pos = 0;
  }
  return static_cast<long>(n);
}

namespace {

// The last write must be through before the next; false while it is not.
bool pipe_write_done(Win32Conn& w) {
  if (!w.write_pending) return true;
  DWORD done = 0;
  if (!::GetOverlappedResult(w.pipe, &w.writing, &done, FALSE)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_IO_INCOMPLETE) return false;
    w.write_pending = false;
    fault("writing to the keeper: " + error_text(err));
  }
  w.write_pending = false;
  return true;
}

}  // namespace

// The bytes are the pipe's once the write is under way; a failure shows at
// the next write or read.
std::size_t pipe_write(Win32Conn& w, const char* data, std::size_t n) {
  if (!pipe_write_done(w)) return 0;
  const DWORD take = static_cast<DWORD>(std::min<std::size_t>(n, kPipeChunk));
  w.write_buf.assign(data, take);
  if (::WriteFile(w.pipe, w.write_buf.data(), take, nullptr, &w.writing) ||
      ::GetLastError() == ERROR_IO_PENDING) {
    w.write_pending = true;
    return take;
  }
  fault("writing to the keeper: " + error_text(::GetLastError()));
}

void close_pipe(Win32Conn& w) {
  if (w.write_pending && ::WaitForSingleObject(w.writing.hEvent, kPipeCloseWait) != WAIT_OBJECT_0)
    ::CancelIoEx(w.pipe, &w.writing);
  if (w.read_pending) ::CancelIoEx(w.pipe, &w.reading);
  DWORD ignored = 0;
  if (w.read_pending) ::GetOverlappedResult(w.pipe, &w.reading, &ignored, TRUE);
  if (w.write_pending) ::GetOverlappedResult(w.pipe, &w.writing, &ignored, TRUE);
  ::CloseHandle(w.pipe);
  w.pipe = INVALID_HANDLE_VALUE;
  ::CloseHandle(w.reading.hEvent);
  ::CloseHandle(w.writing.hEvent);
}

namespace {

// The handles that say when `c` can go on as asked, added to `h`; true
// when it can go on already.
bool ready_now_or_handles(Conn& c, Interest interest, std::vector<HANDLE>& h) {
  Win32Conn& w = *c.w;
  if (w.pipe == INVALID_HANDLE_VALUE) {
    if (w.sock_event == WSA_INVALID_EVENT) w.sock_event = ::WSACreateEvent();
    if (w.sock_event == WSA_INVALID_EVENT)
      fault("waiting for the server: " + error_text(static_cast<DWORD>(::WSAGetLastError())));
    const long events = (interest.read ? FD_READ | FD_CLOSE : 0) | (interest.write ? FD_WRITE : 0);
    // Asked anew before each wait, so that a state already reached is
    // signalled again.
    if (::WSAEventSelect(w.sock, w.sock_event, events) != 0)
      fault("waiting for the server: " + error_text(static_cast<DWORD>(::WSAGetLastError())));
    h.push_back(w.sock_event);
    return false;
  }
  if (interest.read) {
    if (w.plain_pos < w.plain.size() || !start_pipe_read(w)) return true;
    h.push_back(w.reading.hEvent);
  }
  if (interest.write) {
    if (!w.write_pending) return true;
    h.push_back(w.writing.hEvent);
  }
  return false;
}

}  // namespace

Wait wait_on_handles(std::vector<Conn*> conns, std::vector<Interest> interests,
                     Clock::time_point deadline) {
  for (;;) {
    if (stop_requested()) return Wait::kInterrupted;
    std::vector<HANDLE> h;
    for (std::size_t i = 0; i < conns.size(); ++i)
      if (ready_now_or_handles(*conns[i], interests[i], h)) return Wait::kReady;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::kTimedOut;
    if (h.empty()) {
      ::Sleep(static_cast<DWORD>(std::min<long long>(left.count(), kSlice.count())));
      continue;
    }
    const DWORD ms = static_cast<DWORD>(std::min<long long>(left.count(), kSlice.count()));
    const DWORD rc = ::WaitForMultipleObjects(static_cast<DWORD>(h.size()), h.data(), FALSE, ms);
    if (rc < WAIT_OBJECT_0 + h.size()) {
      for (Conn* c : conns)
        if (c->w->sock_event != WSA_INVALID_EVENT) ::WSAResetEvent(c->w->sock_event);
      return Wait::kReady;
    }
    if (rc == WAIT_FAILED) fault("waiting for the keeper: " + error_text(::GetLastError()));
  }
}

Win32Conn* pipe_conn(HANDLE pipe) {
  auto* w = new Win32Conn;
  w->pipe = pipe;
  w->reading.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  w->writing.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!w->reading.hEvent || !w->writing.hEvent) {
    const DWORD err = ::GetLastError();
    close_pipe(*w);
    delete w;
    fault("cannot wait on the keeper: " + error_text(err));
  }
  return w;
}

Wait wait_either(Conn& a, Interest for_a, Conn& b, Interest for_b, Clock::time_point deadline) {
  return wait_on_handles({&a, &b}, {for_a, for_b}, deadline);
}

}  // namespace artpull::net
