// What every export shares: the public declarations and the rule that no
// exception crosses into the host.
#ifndef QM_FRAME_EXPORT_H_
#define QM_FRAME_EXPORT_H_

#include <utility>

#include "quelmarn.h"

namespace qm {

// Runs an export's body; a failure the body did not foresee (out of memory)
// becomes `on_failure` instead of an exception in the host.
template <typename R, typename Body>
R Guarded(R on_failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return on_failure;
  }
}

}  // namespace qm

#endif  // QM_FRAME_EXPORT_H_
