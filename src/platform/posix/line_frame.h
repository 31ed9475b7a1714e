// A line's frame as termios2 bits: apart from the ioctls, so that a test
// can check the bits a pseudo-terminal would not keep (a pty forces CS8
// and no parity whatever it is told).
#ifndef QM_PLATFORM_POSIX_LINE_FRAME_H_
#define QM_PLATFORM_POSIX_LINE_FRAME_H_

// termios2 cannot be mixed with glibc's <termios.h>.
#include <asm/termbits.h>

#include "platform/comm.h"

namespace qm::comm {

// Raw byte mode with `line`'s data bits, parity and stop bits; with
// `set_flow` also its flow control (else the flow bits are kept). The
// rate is not touched.
void FrameTermios(const LineSettings& line, bool set_flow, termios2* t);

}  // namespace qm::comm

#endif  // QM_PLATFORM_POSIX_LINE_FRAME_H_
