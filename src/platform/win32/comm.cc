// Serial and parallel ports through the Win32 communications API.
#include "platform/comm.h"

#include <windows.h>
// windows.h first: setupapi.h and devguid.h build on it.
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qm::comm {
namespace {

// The step through intptr_t brings the integer to pointer width, sign included, before it becomes
// a HANDLE.
HANDLE H(Handle h) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(h)); }

// The number of a "COMn" name (any case), or -1.
int ComNumber(const char* name) {
  if (std::strlen(name) < 4 || std::strlen(name) > 8) return -1;
  if (std::toupper(static_cast<unsigned char>(name[0])) != 'C' ||
      std::toupper(static_cast<unsigned char>(name[1])) != 'O' ||
      std::toupper(static_cast<unsigned char>(name[2])) != 'M')
    return -1;
  int n = 0;
  for (const char* p = name + 3; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    n = n * 10 + (*p - '0');
  }
  return n;
}

}  // namespace

std::string DeviceName(const char* name) {
  // Windows opens COM1 to COM9 by their plain names only; from COM10 on
  // the name must be given in the device namespace.
  if (ComNumber(name) >= 10) return std::string("\\\\.\\") + name;
  return name;
}

Handle Open(const char* name) {
  if (name == nullptr) return kNoHandle;
  const std::string device = DeviceName(name);
  HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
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

bool SetLineSettings(Handle h, const LineSettings& line) {
  if (line.data_bits < 5 || line.data_bits > 8) return false;
  DCB dcb;
  ZeroMemory(&dcb, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(H(h), &dcb)) return false;
  dcb.BaudRate = line.baud;
  dcb.ByteSize = static_cast<BYTE>(line.data_bits);
  dcb.Parity = static_cast<BYTE>(line.parity);       // NOPARITY .. SPACEPARITY
  dcb.StopBits = static_cast<BYTE>(line.stop_bits);  // ONESTOPBIT .. TWOSTOPBITS
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fOutxCtsFlow = line.flow == Flow::kRtsCts;
  dcb.fRtsControl = line.flow == Flow::kRtsCts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = line.flow == Flow::kXonXoff;
  dcb.fInX = line.flow == Flow::kXonXoff;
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

namespace {

bool GoneError(DWORD error) {
  switch (error) {
    // What the drivers of USB adapters give once the device is unplugged,
    // and wine for a line that hung up.
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_GEN_FAILURE:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_OPERATION_ABORTED:
    case ERROR_BROKEN_PIPE:
    case ERROR_NOT_READY:
    case ERROR_IO_DEVICE:
      return true;
    default:
      return false;
  }
}

// Whether the port still answers: a removed device fails every request,
// ClearCommError's too, where a silent line only has nothing queued.
bool StillThere(Handle h, DWORD* error) {
  DWORD errors = 0;
  COMSTAT status;
  if (ClearCommError(H(h), &errors, &status)) return true;
  *error = GetLastError();
  return false;
}

}  // namespace

ReadEnd ReadWithin(Handle h, void* buffer, int capacity, std::uint32_t total_ms, int* count) {
  *count = 0;
  DWORD error = 0;
  if (!StillThere(h, &error)) return GoneError(error) ? ReadEnd::kGone : ReadEnd::kFailed;
  COMMTIMEOUTS kept;
  if (!GetCommTimeouts(H(h), &kept)) return ReadEnd::kFailed;
  COMMTIMEOUTS c = kept;
  c.ReadTotalTimeoutMultiplier = 0;
  c.ReadTotalTimeoutConstant = total_ms == 0 ? 1 : total_ms;
  if (!SetCommTimeouts(H(h), &c)) return ReadEnd::kFailed;
  DWORD n = 0;
  BOOL ok = ReadFile(H(h), buffer, static_cast<DWORD>(capacity), &n, nullptr);
  error = ok ? 0 : GetLastError();
  SetCommTimeouts(H(h), &kept);
  *count = static_cast<int>(n);
  if (n > 0) return ReadEnd::kDone;
  if (!ok) return GoneError(error) ? ReadEnd::kGone : ReadEnd::kFailed;
  // Nothing came: silence, or a device that went during the read.
  if (!StillThere(h, &error)) return GoneError(error) ? ReadEnd::kGone : ReadEnd::kFailed;
  return ReadEnd::kDone;
}

namespace {

// SetupAPI, loaded on the first listing: a host that never lists ports
// does not load it, and the DLL imports only what every Windows has loaded.
struct SetupApi {
  using GetClassDevs = HDEVINFO(WINAPI*)(const GUID*, PCSTR, HWND, DWORD);
  using EnumDeviceInfo = BOOL(WINAPI*)(HDEVINFO, DWORD, PSP_DEVINFO_DATA);
  using OpenDevRegKey = HKEY(WINAPI*)(HDEVINFO, PSP_DEVINFO_DATA, DWORD, DWORD, DWORD, REGSAM);
  using GetProperty = BOOL(WINAPI*)(HDEVINFO, PSP_DEVINFO_DATA, DWORD, PDWORD, PBYTE, DWORD,
                                    PDWORD);
  using DestroyList = BOOL(WINAPI*)(HDEVINFO);
  GetClassDevs get_class_devs = nullptr;
  EnumDeviceInfo enum_device_info = nullptr;
  OpenDevRegKey open_dev_reg_key = nullptr;
  GetProperty get_property = nullptr;
  DestroyList destroy_list = nullptr;
  bool ok() const {
    return get_class_devs && enum_device_info && open_dev_reg_key && get_property && destroy_list;
  }
};

template <typename F>
F Proc(HMODULE module, const char* name) {
  FARPROC proc = module ? GetProcAddress(module, name) : nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(proc));
}

const SetupApi& Setup() {
  static const SetupApi api = [] {
    SetupApi a;
    HMODULE m = LoadLibraryA("setupapi.dll");  // kept for the process
    a.get_class_devs = Proc<SetupApi::GetClassDevs>(m, "SetupDiGetClassDevsA");
    a.enum_device_info = Proc<SetupApi::EnumDeviceInfo>(m, "SetupDiEnumDeviceInfo");
    a.open_dev_reg_key = Proc<SetupApi::OpenDevRegKey>(m, "SetupDiOpenDevRegKey");
    a.get_property = Proc<SetupApi::GetProperty>(m, "SetupDiGetDeviceRegistryPropertyA");
    a.destroy_list = Proc<SetupApi::DestroyList>(m, "SetupDiDestroyDeviceInfoList");
    return a;
  }();
  return api;
}

std::string RegistryText(HKEY key, const char* value) {
  char buf[256] = {0};
  DWORD type = 0;
  DWORD size = sizeof buf - 1;
  if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return std::string();
  buf[std::min<DWORD>(size, sizeof buf - 1)] = '\0';
  return buf;
}

std::string DeviceProperty(const SetupApi& api, HDEVINFO set, SP_DEVINFO_DATA* info,
                           DWORD property) {
  char buf[512] = {0};
  DWORD type = 0;
  if (!api.get_property(set, info, property, &type, reinterpret_cast<BYTE*>(buf), sizeof buf - 1,
                        nullptr))
    return std::string();
  buf[sizeof buf - 1] = '\0';
  return buf;  // the first string of a REG_MULTI_SZ, too
}

int HexAfter(const std::string& text, const char* key) {
  std::size_t at = text.find(key);
  if (at == std::string::npos || at + std::strlen(key) + 4 > text.size()) return -1;
  char digits[5] = {0};
  std::memcpy(digits, text.data() + at + std::strlen(key), 4);
  char* end = nullptr;
  long v = std::strtol(digits, &end, 16);
  return end == digits + 4 ? static_cast<int>(v) : -1;
}

bool Listed(const std::vector<PortInfo>& ports, const std::string& name) {
  for (const PortInfo& p : ports) {
    if (_stricmp(p.name.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<PortInfo> ListPorts() {
  std::vector<PortInfo> ports;
  const SetupApi& api = Setup();
  HDEVINFO set = api.ok()
                     ? api.get_class_devs(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT)
                     : INVALID_HANDLE_VALUE;
  if (set != INVALID_HANDLE_VALUE) {
    SP_DEVINFO_DATA info;
    info.cbSize = sizeof info;
    for (DWORD i = 0; api.enum_device_info(set, i, &info); ++i) {
      HKEY key = api.open_dev_reg_key(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
      if (key == INVALID_HANDLE_VALUE) continue;
      std::string name = RegistryText(key, "PortName");
      RegCloseKey(key);
      if (ComNumber(name.c_str()) < 0 || Listed(ports, name)) continue;  // LPTn and others
      PortInfo port;
      port.name = name;
      port.description = DeviceProperty(api, set, &info, SPDRP_FRIENDLYNAME);
      if (port.description.empty()) {
        port.description = DeviceProperty(api, set, &info, SPDRP_DEVICEDESC);
      }
      std::string ids = DeviceProperty(api, set, &info, SPDRP_HARDWAREID);
      for (char& c : ids) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      port.usb_vendor = HexAfter(ids, "VID_");
      port.usb_product = port.usb_vendor < 0 ? -1 : HexAfter(ids, "PID_");
      ports.push_back(port);
    }
    api.destroy_list(set);
  }
  // Ports that no device class lists: the serial drivers' own map (virtual
  // port drivers write there too), then the COMn names of the device
  // namespace (wine's dosdevices among them).
  HKEY map = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &map) ==
      ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      char device[256] = {0};
      DWORD device_size = sizeof device - 1;
      char name[64] = {0};
      DWORD name_size = sizeof name - 1;
      DWORD type = 0;
      LONG rc = RegEnumValueA(map, i, device, &device_size, nullptr, &type,
                              reinterpret_cast<BYTE*>(name), &name_size);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
      name[std::min<DWORD>(name_size, sizeof name - 1)] = '\0';
      if (ComNumber(name) < 0 || Listed(ports, name)) continue;
      PortInfo port;
      port.name = name;
      port.description = device;
      ports.push_back(port);
    }
    RegCloseKey(map);
  }
  // The COMn names of the device namespace.
  std::vector<char> names(64 * 1024);
  DWORD length = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
  for (DWORD at = 0; at < length && names[at] != '\0';) {
    std::string name = names.data() + at;
    at += static_cast<DWORD>(name.size()) + 1;
    if (ComNumber(name.c_str()) < 0 || Listed(ports, name)) continue;
    PortInfo port;
    port.name = name;
    char target[512] = {0};
    if (QueryDosDeviceA(name.c_str(), target, sizeof target - 1) != 0) port.description = target;
    ports.push_back(port);
  }
  std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
    int na = ComNumber(a.name.c_str()), nb = ComNumber(b.name.c_str());
    return na != nb ? na < nb : a.name < b.name;
  });
  return ports;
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
