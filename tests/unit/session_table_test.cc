// The session table that the families share.
#include "frame/session_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Checks the table of shared session records: lookup, removal, conditional append, pruning and use
// from several threads. The records are shared pointers, so a record taken out of the table lives
// on while someone else holds it. Add appends a record and returns a second reference to it, and
// Handles reads a snapshot to compare the order of what is left.
struct Session {
  explicit Session(int h) : handle(h) {}
  int handle;
  bool closed = false;
};

using Table = qm::SessionTable<Session>;

std::shared_ptr<Session> Add(Table& t, int handle) {
  auto s = std::make_shared<Session>(handle);
  t.Append(s);
  return s;
}

std::vector<int> Handles(const Table& t) {
  std::vector<int> out;
  for (auto& s : t.Snapshot()) out.push_back(s->handle);
  return out;
}

TEST(SessionTable, FindsTheFirstRecordWithTheHandle) {
  Table t;
  auto first = Add(t, 7);
  Add(t, 8);
  auto second_seven = Add(t, 7);
  auto found = t.FindFirst([](const Session& s) { return s.handle == 7; });
  EXPECT_EQ(found, first);
  EXPECT_EQ(t.FindFirst([](const Session& s) { return s.handle == 9; }), nullptr);
  (void)second_seven;
}

TEST(SessionTable, RemovalKeepsTheOrderOfTheOthers) {
  Table t;
  Add(t, 1);
  auto two = Add(t, 2);
  Add(t, 3);
  Add(t, 4);
  EXPECT_TRUE(t.Remove(two.get()));
  EXPECT_EQ(Handles(t), (std::vector<int>{1, 3, 4}));
  EXPECT_FALSE(t.Remove(two.get())) << "a removed record is not found again";
}

TEST(SessionTable, ARecordHeldByAThreadOutlivesItsRemoval) {
  Table t;
  auto rec = Add(t, 5);
  Session* address = rec.get();
  std::weak_ptr<Session> watch = rec;
  std::shared_ptr<Session> held_by_worker = rec;
  // From here only the table and the worker's pointer own the record, so the weak pointer can show
  // which of them keeps it alive.
  rec.reset();
  for (int i = 10; i < 200; ++i) Add(t, i);  // the table grows and moves its storage
  // Growth moves the stored pointers but not the records, so the raw address stays valid as the
  // key for Remove.
  EXPECT_EQ(t.FindFirst([](const Session& s) { return s.handle == 5; }).get(), address);
  ASSERT_TRUE(t.Remove(address));
  EXPECT_FALSE(watch.expired()) << "still held by the worker";
  EXPECT_EQ(held_by_worker->handle, 5);
  held_by_worker.reset();
  EXPECT_TRUE(watch.expired()) << "freed once the worker lets go";
}

TEST(SessionTable, AppendUnlessRefusesAClash) {
  Table t;
  Add(t, 1);
  EXPECT_FALSE(
      t.AppendUnless(std::make_shared<Session>(1), [](const Session& s) { return s.handle == 1; }));
  EXPECT_TRUE(
      t.AppendUnless(std::make_shared<Session>(2), [](const Session& s) { return s.handle == 2; }));
  EXPECT_EQ(Handles(t), (std::vector<int>{1, 2}));
}

TEST(SessionTable, PruningLookupRemovesDeadRecordsUpToTheMatch) {
  Table t;
  Add(t, 1)->closed = true;
  Add(t, 2);
  Add(t, 3)->closed = true;
  Add(t, 4);
  Add(t, 5)->closed = true;  // behind the match: left alone
  auto dead = [](const Session& s) { return s.closed; };
  // Record 1 is dead and removed, 2 is passed over, 3 is removed and 4 matches. The position
  // counts from zero among the records that remain, so 4 is at 1.
  auto [found, position] = t.FindPruning(dead, [](const Session& s) { return s.handle == 4; });
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->handle, 4);
  EXPECT_EQ(position, 1);
  EXPECT_EQ(Handles(t), (std::vector<int>{2, 4, 5}));

  // Without a match the walk reaches the end, so record 5, spared before, is now removed too.
  auto [none, none_position] = t.FindPruning(dead, [](const Session& s) { return s.handle == 9; });
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(none_position, -1);
  EXPECT_EQ(Handles(t), (std::vector<int>{2, 4}));
}

TEST(SessionTable, ConcurrentOpensOfOneEndpointAdmitOnlyOne) {
  Table t;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        if (t.AppendUnless(std::make_shared<Session>(k),
                           [k](const Session& s) { return s.handle == k; }))
          admitted++;
      }
    });
  }
  for (auto& th : threads) th.join();
  // The threads make 1600 attempts on 200 handles. One admission per handle holds only if the
  // clash test and the append are a single step to other threads.
  EXPECT_EQ(admitted.load(), 200);
  EXPECT_EQ(t.Size(), 200u);
}

}  // namespace
