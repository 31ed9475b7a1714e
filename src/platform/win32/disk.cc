// SMART requests through DeviceIoControl.
#include "platform/disk.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace qm::disk {
namespace {

constexpr DWORD kSmartGetVersion = 0x74080;
constexpr DWORD kSmartRcvDriveData = 0x7C088;

HANDLE H(Device d) { return reinterpret_cast<HANDLE>(d); }

int PlatformId() {
  OSVERSIONINFOA info;
  std::memset(&info, 0, sizeof info);
  // GetVersionExA tells the structure's layout by this size and fails if it is not set.
  info.dwOSVersionInfoSize = sizeof info;
  static_assert(sizeof info == 148, "OSVERSIONINFOA layout");
  // A failed query leaves the cleared block: platform 0.
  GetVersionExA(&info);
  return static_cast<int>(info.dwPlatformId);
}

bool Open(DeviceKind kind, int drive, Device* device) {
  HANDLE h;
  if (kind == DeviceKind::kSmartDriver) {
    h = CreateFileA("\\\\.\\Smartvsd ", 0, 0, nullptr, CREATE_NEW, 0, nullptr);
  } else {
    char name[40];
    std::snprintf(name, sizeof name, "\\\\.\\PhysicalDrive%d ", drive);
    h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return false;
  *device = reinterpret_cast<Device>(h);
  return true;
}

bool GetVersion(Device device, VersionBlock* block) {
  // The count is not used, but DeviceIoControl needs a place for it when no OVERLAPPED is passed.
  DWORD returned = 0;
  return DeviceIoControl(H(device), kSmartGetVersion, nullptr, 0, block->data(),
                         static_cast<DWORD>(block->size()), &returned, nullptr) != 0;
}

bool ReceiveDriveData(Device device, const CommandBlock& command, AnswerBlock* answer) {
  DWORD returned = 0;
  CommandBlock in = command;  // the system takes a writable input buffer
  return DeviceIoControl(H(device), kSmartRcvDriveData, in.data(), static_cast<DWORD>(in.size()),
                         answer->data(), static_cast<DWORD>(answer->size()), &returned,
                         nullptr) != 0;
}

void Close(Device device) { CloseHandle(H(device)); }

// The entries bind by position, so their order must follow the fields of Api.
constexpr Api kSystem = {PlatformId, Open, GetVersion, ReceiveDriveData, Close};

}  // namespace

const Api& System() { return kSystem; }

}  // namespace qm::disk
