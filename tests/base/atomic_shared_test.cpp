#include "base/atomic_shared.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace base {
namespace {

// Writers on several threads append through Update while a reader keeps
// taking copies: no append is lost, and every copy is a whole record that
// only grows from one read to the next.
TEST(AtomicSharedTest, WritersNeverUndoEachOtherAndReadersHoldWholeRecords) {
  using List = std::vector<int>;
  AtomicShared<const List> list(std::make_shared<const List>());
  constexpr int kWriters = 4, kEach = 300;
  std::atomic<bool> done{false};
  size_t shrank = 0;
  std::thread reader([&] {
    size_t last = 0;
    while (!done.load()) {
      auto l = list.Load();
      if (l->size() < last) shrank++;
      last = l->size();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; i++) {
        list.Update([&](const std::shared_ptr<const List>& was) {
          auto next = std::make_shared<List>(*was);
          next->push_back(w * kEach + i);
          return std::shared_ptr<const List>(std::move(next));
        });
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(shrank, 0u);
  List all = *list.Load();
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kWriters * kEach});
  for (int i = 0; i < kWriters * kEach; i++) EXPECT_EQ(all[static_cast<size_t>(i)], i);

  // A store replaces the record whole; a copy taken before keeps the old one.
  auto before = list.Load();
  list.Store(std::make_shared<const List>(List{7}));
  EXPECT_EQ(before->size(), size_t{kWriters * kEach});
  EXPECT_EQ(*list.Load(), List{7});
}

}  // namespace
}  // namespace base
