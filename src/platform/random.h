// Unpredictable bytes from the system's generator.
#ifndef QM_PLATFORM_RANDOM_H_
#define QM_PLATFORM_RANDOM_H_

#include <cstddef>

namespace qm {

// Fills out with `size` bytes that no observer can predict. False when the
// system could not give them (out is then unchanged in part or whole).
bool SystemRandom(void* out, std::size_t size);

}  // namespace qm

#endif  // QM_PLATFORM_RANDOM_H_
