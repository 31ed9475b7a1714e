// Serial and parallel ports through the Win32 communications API.
#include "platform/comm.h"

#include <windows.h>

#include <cstdint>

namespace qm::comm {
namespace {

// The step through intptr_t brings the integer to pointer width, sign included, before it becomes
// a HANDLE.
HANDLE H(Handle h) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(h)); }

}  // namespace

Handle Open(const char* name) {
  // Share mode 0 makes the open exclusive: a second open of the port fails until this handle is
  // closed. Without FILE_FLAG_OVERLAPPED, reads and writes block until they finish or time out.
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kNoHandle;
  return static_cast<Handle>(reinterpret_cast<std::intptr_t>(h));
}

void Close(Handle h) { CloseHandle(H(h)); }

bool SetLine(Handle h, std::uint32_t baud) {
  DCB dcb;
  ZeroMemory(&dcb, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  // Loads the port's present state first, so that the fields not set below keep their values.
  if (!GetCommState(H(h), &dcb)) return false;
  dcb.BaudRate = baud;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  // Win32 supports binary mode only, so this must be TRUE.
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  return SetCommState(H(h), &dcb) != 0;
}

bool SetQueues(Handle h, std::uint32_t input_bytes, std::uint32_t output_bytes) {
  return SetupComm(H(h), input_bytes, output_bytes) != 0;
}

bool SetTimeouts(Handle h, const Timeouts& t) {
  COMMTIMEOUTS c;
  c.ReadIntervalTimeout = t.read_interval;
  c.ReadTotalTimeoutMultiplier = t.read_multiplier;
  c.ReadTotalTimeoutConstant = t.read_constant;
  c.WriteTotalTimeoutMultiplier = t.write_multiplier;
  c.WriteTotalTimeoutConstant = t.write_constant;
  return SetCommTimeouts(H(h), &c) != 0;
}

bool SetEventMask(Handle h, std::uint32_t events) { return SetCommMask(H(h), events) != 0; }

void ClearErrors(Handle h) {
  DWORD errors = 0;
  COMSTAT status;
  // Called for its effect of clearing the port's error state; the error bits and queue counts it
  // returns are dropped.
  ClearCommError(H(h), &errors, &status);
}

bool Purge(Handle h, unsigned flags) { return PurgeComm(H(h), flags) != 0; }

bool Read(Handle h, void* buffer, int capacity, int* count) {
  DWORD n = 0;
  // A time-out is no failure: ReadFile then succeeds with the bytes that came, perhaps 0.
  BOOL ok = ReadFile(H(h), buffer, static_cast<DWORD>(capacity), &n, nullptr);
  *count = static_cast<int>(n);
  return ok != 0;
}

WriteResult Write(Handle h, const void* data, int count, int* written) {
  DWORD n = 0;
  BOOL ok = WriteFile(H(h), data, static_cast<DWORD>(count), &n, nullptr);
  *written = static_cast<int>(n);
  if (ok) return WriteResult::kDone;
  // The error must be fetched before another system call can replace it.
  return GetLastError() == ERROR_IO_PENDING ? WriteResult::kPending : WriteResult::kFailed;
}

}  // namespace qm::comm
