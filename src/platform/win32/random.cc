// Unpredictable bytes on Win32: rand_s, which draws from the system's
// generator (RtlGenRandom) and needs no library beyond the C runtime.
#define _CRT_RAND_S
#include <stdlib.h>

#include <cstring>

#include "platform/random.h"

namespace qm {

bool SystemRandom(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    unsigned int v = 0;
    if (rand_s(&v) != 0) return false;
    std::size_t n = size < sizeof v ? size : sizeof v;
    std::memcpy(p, &v, n);
    p += n;
    size -= n;
  }
  return true;
}

}  // namespace qm
