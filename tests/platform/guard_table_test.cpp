#include "platform/guard_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The paths removeAll hands over, in the order it does.
template <class Table>
std::vector<std::string> removedFrom(Table& table) {
  std::vector<std::string> removed;
  table.removeAll([&](const char* path) { removed.push_back(path); });
  return removed;
}

TEST(GuardTable, GivesEverySlotToOneClaimAcrossThreads) {
  constexpr int kThreads = 8, kEach = 8;
  platform::GuardTable<char, kThreads * kEach> table;
  std::vector<std::string> paths;
  for (int i = 0; i < kThreads * kEach; ++i) paths.push_back("file-" + std::to_string(i));
  std::vector<int> slots(paths.size(), -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t * kEach; i < (t + 1) * kEach; ++i) slots[i] = table.claim(paths[i].c_str());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<int> distinct(slots.begin(), slots.end());
  EXPECT_EQ(paths.size(), distinct.size());
  EXPECT_EQ(0, *distinct.begin());
  EXPECT_EQ(kThreads * kEach - 1, *distinct.rbegin());
  EXPECT_EQ(-1, table.claim("one too many"));

  std::vector<std::string> removed = removedFrom(table);
  std::sort(removed.begin(), removed.end());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, removed);
}

TEST(GuardTable, RemovesOnlyWhatIsGuardedAndReusesFreedSlots) {
  platform::GuardTable<char, 2> table;
  int a = table.claim("a.pdf");
  int b = table.claim("b.pdf");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(-1, table.claim("c.pdf"));
  table.release(a);
  EXPECT_EQ(a, table.claim("c.pdf"));
  table.release(b);
  EXPECT_EQ((std::vector<std::string>{"c.pdf"}), removedFrom(table));
  // Once removed, a slot is neither removed again nor claimed again: the process is ending.
  EXPECT_TRUE(removedFrom(table).empty());
  table.release(a);
  EXPECT_EQ(b, table.claim("d.pdf"));
  EXPECT_EQ(-1, table.claim("e.pdf"));
}

// Threads claim and free slots for paths that they free right after, while the handler
// removes what is guarded: it reads every path whole, while its owner still holds it, and no
// slot ever has two owners. (The address sanitizer build also sees any read of a freed path.)
TEST(GuardTable, NeverHandsAFreedPathToTheHandler) {
  constexpr int kThreads = 6;
  platform::GuardTable<char, 16> table;
  std::atomic<int> owners[16];
  for (std::atomic<int>& owner : owners) owner.store(-1);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; !stop.load(); ++n) {
        auto path = std::make_unique<std::string>("thread " + std::to_string(t) + " file " +
                                                  std::to_string(n) + std::string(40, '.'));
        int slot = table.claim(path->c_str());
        if (slot < 0 || owners[slot].exchange(t) != -1) ++failures;
        if (slot >= 0) {
          owners[slot].store(-1);
          table.release(slot);
        }
        path.reset();
        ++rounds;
      }
    });
  }
  while (rounds.load() < 20000) std::this_thread::yield();
  std::vector<std::string> removed = removedFrom(table);
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_LE(removed.size(), static_cast<std::size_t>(kThreads));
  for (const std::string& path : removed) {
    EXPECT_EQ(0u, path.rfind("thread ", 0)) << path;
    EXPECT_TRUE(path.ends_with(std::string(40, '.'))) << path;
  }
}

}  // namespace
