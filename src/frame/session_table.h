// The process-wide session table that the datagram, TCP and FTP families
// share: an ordered list of records, appended by a successful open, found by
// the first match in order, removed by a close with the order of the others
// kept.
//
// Records are owned through shared_ptr: a thread that works on a record
// holds a reference, so the record stays at its place in memory, and is not
// freed, until that thread lets go, whatever happens to the table meanwhile.
//
// Thread-safe: every member takes the table's own lock; no lock is held
// while the caller works on a record.
#ifndef QM_FRAME_SESSION_TABLE_H_
#define QM_FRAME_SESSION_TABLE_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/sync.h"

namespace qm {

template <typename Record>
class SessionTable {
 public:
  using Ptr = std::shared_ptr<Record>;

  SessionTable() = default;
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // Appends at the end.
  void Append(Ptr record) {
    MutexLock lock(&mu_);
    records_.push_back(std::move(record));
  }

  // The first record, in table order, for which match(record) holds; null
  // when none does.
  template <typename Match>
  Ptr FindFirst(Match match) const {
    MutexLock lock(&mu_);
    for (const Ptr& r : records_) {
      if (match(*r)) return r;
    }
    return nullptr;
  }

  // Appends `record` unless a record for which clash(record) holds is in
  // the table; checking and appending are one step, so two opens of the
  // same endpoint cannot both succeed. Returns whether it was appended.
  template <typename Clash>
  bool AppendUnless(Ptr record, Clash clash) {
    MutexLock lock(&mu_);
    for (const Ptr& r : records_) {
      if (clash(*r)) return false;
    }
    records_.push_back(std::move(record));
    return true;
  }

  // Walks the table in order, removing every record met for which
  // dead(record) holds, and stops at the first for which match(record)
  // holds. Returns that record and its position (after the removals), or
  // null and -1.
  template <typename Dead, typename Match>
  std::pair<Ptr, int> FindPruning(Dead dead, Match match) {
    std::vector<Ptr> removed;  // released after the lock
    MutexLock lock(&mu_);
    for (std::size_t i = 0; i < records_.size();) {
      if (dead(*records_[i])) {
        removed.push_back(std::move(records_[i]));
        records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (match(*records_[i])) return {records_[i], static_cast<int>(i)};
      ++i;
    }
    return {nullptr, -1};
  }

  // Removes `record` (by identity); the records behind it keep their order.
  // Returns whether it was in the table.
  bool Remove(const Record* record) {
    Ptr released;  // the record may be freed here, outside the lock
    MutexLock lock(&mu_);
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      if (it->get() == record) {
        released = std::move(*it);
        records_.erase(it);
        return true;
      }
    }
    return false;
  }

  // The records in table order, at the moment of the call.
  std::vector<Ptr> Snapshot() const {
    MutexLock lock(&mu_);
    return records_;
  }

  std::size_t Size() const {
    MutexLock lock(&mu_);
    return records_.size();
  }

 private:
  mutable Mutex mu_;
  std::vector<Ptr> records_ GUARDED_BY(mu_);
};

// A process-wide object that is built on first use and never destroyed:
// unloading the library discards the session tables without closing
// anything, and no destructor may run while a worker thread still uses them.
template <typename T>
T& ProcessWide() {
  static T* instance = new T();
  return *instance;
}

}  // namespace qm

#endif  // QM_FRAME_SESSION_TABLE_H_
