// Adapters through NetBIOS (NETAPI32).
//
// NETAPI32 is loaded on first use rather than imported: loading it is not
// free of effects everywhere (wine's starts Windows Sockets in the
// process), and loading this library must not bring such effects along.
#include "platform/adapters.h"

#include <windows.h>
#include <nb30.h>

#include <cstring>

namespace qm::adapters {
namespace {

// Room for the adapter status and 30 name entries.
constexpr int kStatusBlockSize = 600;
static_assert(sizeof(ADAPTER_STATUS) + 30 * sizeof(NAME_BUFFER) == kStatusBlockSize,
              "status block layout");

using NetbiosCall = UCHAR(WINAPI*)(PNCB);

// Netbios, or a call that fails when NETAPI32 is not there.
UCHAR CallNetbios(NCB* ncb) {
  static const NetbiosCall netbios = [] {
    HMODULE module = LoadLibraryA("netapi32.dll");
    FARPROC proc = module ? GetProcAddress(module, "Netbios") : nullptr;
    return reinterpret_cast<NetbiosCall>(reinterpret_cast<void (*)()>(proc));
  }();
  return netbios ? netbios(ncb) : static_cast<UCHAR>(NRC_SYSTEM);
}

bool Enumerate(std::vector<int>* numbers) {
  NCB ncb;
  std::memset(&ncb, 0, sizeof ncb);
  LANA_ENUM lanas;
  std::memset(&lanas, 0, sizeof lanas);
  static_assert(sizeof lanas == 256, "LANA_ENUM layout");
  ncb.ncb_command = NCBENUM;
  ncb.ncb_buffer = reinterpret_cast<PUCHAR>(&lanas);
  ncb.ncb_length = sizeof lanas;
  if (CallNetbios(&ncb) != NRC_GOODRET) return false;
  // length is one byte and lana[] has 255 entries: never read past it.
  numbers->clear();
  for (int i = 0; i < lanas.length && i < static_cast<int>(sizeof lanas.lana); ++i)
    numbers->push_back(lanas.lana[i]);
  return true;
}

bool Reset(int number) {
  NCB ncb;
  std::memset(&ncb, 0, sizeof ncb);
  ncb.ncb_command = NCBRESET;
  ncb.ncb_lana_num = static_cast<UCHAR>(number);
  return CallNetbios(&ncb) == NRC_GOODRET;
}

bool Status(int number, HardwareAddress* address) {
  unsigned char block[kStatusBlockSize];
  std::memset(block, 0, sizeof block);
  NCB ncb;
  std::memset(&ncb, 0, sizeof ncb);
  ncb.ncb_command = NCBASTAT;
  ncb.ncb_lana_num = static_cast<UCHAR>(number);
  ncb.ncb_callname[0] = '*';
  ncb.ncb_buffer = block;
  ncb.ncb_length = sizeof block;
  if (CallNetbios(&ncb) != NRC_GOODRET) return false;
  // The adapter address is the first field of ADAPTER_STATUS.
  std::memcpy(*address, block, sizeof *address);
  return true;
}

constexpr Api kSystem = {Enumerate, Reset, Status};

}  // namespace

const Api& System() { return kSystem; }

}  // namespace qm::adapters
