/*
 * Exercises custom trigger matching, the registry's numbering and lookups, and the two forms of a
 * stream's triggers: a description that holds ids, and a live set that holds the triggers those
 * ids resolve to through a registry. The fixture gives each test its own registry, so ids start
 * afresh at 101. The last tests feed lines to a live set to follow its ring, and compare the
 * copies of its lists taken before and after a change.
 */
#include "ffrule/triggers/triggers.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace ffrule::triggers {
namespace {

// An id of 0 lets the registry number the trigger when it is added; the other ids used here are
// kept as given.
std::shared_ptr<CustomTrigger> Trigger(const std::string& text, bool regular, int64_t id = 0) {
  auto t = std::make_shared<CustomTrigger>();
  t->Id = id;
  t->Name = "t";
  t->Text = text;
  t->Regular = regular;
  return t;
}

class TriggersTest : public ::testing::Test {
 protected:
  TriggerRegistry reg;
};

TEST_F(TriggersTest, CustomMatching) {
  struct Case {
    const char* text;
    bool regular;
    const char* line;
    bool want;
  } cases[] = {
      {"error", false, "Connection error", true},
      {"error", false, "Connection Error", false},
      {"", false, "anything", true},
      {"a.c", false, "abc", false},  // plain text is not an expression
      {"a.c", true, "xxabcxx", true},
      {"^abc", true, "xabc", false},
      {"(?i)connection refused", true, "Connection Refused by peer", true},
      {"([", true, "([", false},  // does not compile: never matches
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.line);
    auto unregistered = Trigger(c.text, c.regular);
    EXPECT_EQ(unregistered->Check(c.line), c.want);
    // Adding writes the new id into this same object, which the lookup below relies on. The
    // verdict must be the same before and after registration, also for a pattern that does not
    // compile.
    reg.AddCustomTrigger(unregistered);  // compiled once here
    EXPECT_EQ(reg.GetCustomTrigger(unregistered->Id)->Check(c.line), c.want);
  }
}

TEST_F(TriggersTest, RegistryIds) {
  reg.AddCustomTrigger(Trigger("a", false, 101));
  reg.AddCustomTrigger(Trigger("b", false, 102));
  // A new id is one past the highest so far: 103 after 102, then 151 after 150, leaving 104 to 149
  // unused.
  auto fresh = Trigger("c", false);
  reg.AddCustomTrigger(fresh);
  EXPECT_EQ(fresh->Id, 103);
  reg.AddCustomTrigger(Trigger("d", false, 150));
  auto next = Trigger("e", false);
  reg.AddCustomTrigger(next);
  EXPECT_EQ(next->Id, 151);
  EXPECT_EQ(reg.ListCustomTriggers().size(), 5u);
  reg.AddCustomTrigger(Trigger("edited", false, 101));  // replaces
  EXPECT_EQ(reg.GetCustomTrigger(101)->Text, "edited");
  EXPECT_EQ(reg.ListCustomTriggers().size(), 5u);
  reg.DeleteCustomTrigger(101);
  // An unknown id is ignored, so only 101 goes and five triggers become four.
  reg.DeleteCustomTrigger(999);
  EXPECT_EQ(reg.GetCustomTrigger(101), nullptr);
  EXPECT_EQ(reg.ListCustomTriggers().size(), 4u);
  // A null trigger is stored as an empty one under the next id, 152, which brings the custom count
  // back to five below.
  reg.AddCustomTrigger(nullptr);
  EXPECT_EQ(reg.GetCustomTrigger(152)->Text, "");

  // A single trigger comes back wrapped in a set whose other list is null, not empty. An id that
  // names nothing, such as the deleted 101, gives a null pointer.
  EXPECT_EQ(base::ToJson(*reg.GetTrigger(1)),
            R"({"custom_triggers":null,"static_triggers":[{"id":1,"name":"Bitrate"}]})");
  EXPECT_EQ(reg.GetTrigger(50), nullptr);
  EXPECT_EQ(reg.GetTrigger(101), nullptr);
  EXPECT_EQ(
      base::ToJson(*reg.GetTrigger(102)),
      R"({"custom_triggers":[{"id":102,"name":"t","text":"b","regular":false}],"static_triggers":null})");
  auto all = reg.GetTriggerList();
  EXPECT_EQ(all->Custom()->size(), 5u);
  EXPECT_EQ(all->Static()->size(), 1u);
}

// Two services never see each other's triggers or numbering, and ids handed
// out from several threads at once never repeat.
TEST_F(TriggersTest, EachRegistryKeepsItsOwnTriggersAndCounter) {
  TriggerRegistry other;
  auto mine = Trigger("mine", false);
  auto theirs = Trigger("theirs", false);
  reg.AddCustomTrigger(mine);
  other.AddCustomTrigger(theirs);
  EXPECT_EQ(mine->Id, 101);
  EXPECT_EQ(theirs->Id, 101);
  EXPECT_EQ(reg.GetCustomTrigger(101)->Text, "mine");
  EXPECT_EQ(other.GetCustomTrigger(101)->Text, "theirs");
  // The description holds only the number 101; the registry passed in decides which trigger that
  // is.
  StreamTriggersDesc desc{std::vector<int64_t>{101}, std::nullopt};
  EXPECT_EQ(desc.MakeStreamTriggers(other)->Custom()->at(0)->Text, "theirs");
  other.DeleteCustomTrigger(101);
  EXPECT_NE(reg.GetCustomTrigger(101), nullptr);

  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&] {
      for (int k = 0; k < kEach; k++) other.AddCustomTrigger(Trigger("t", false));
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> ids;
  for (const auto& t : other.ListCustomTriggers()) ids.insert(t->Id);
  // 200 distinct ids spanning 102 to 301 leave room for neither a repeat nor a gap. The range
  // starts at 102 because the deleted 101 is not handed out again.
  EXPECT_EQ(ids.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*ids.begin(), 102);
  EXPECT_EQ(*ids.rbegin(), 101 + kThreads * kEach);
}

TEST_F(TriggersTest, DescriptionIdsAndLiveSetsAttachOnceAndSkipUnknownIds) {
  reg.AddCustomTrigger(Trigger("x", false, 101));
  StreamTriggersDesc desc;
  StreamTriggers live;
  // 1 and 101 come twice but attach once; 50 and 200 match neither a static nor a registered
  // trigger and are dropped.
  for (int64_t id : {1, 1, 50, 101, 101, 200}) {
    desc.SetTrigerId(id, reg);
    live.SetTrigerId(id, reg);
  }
  EXPECT_EQ(base::ToJson(desc), R"({"custom_triggers_id":[101],"static_triggers_id":[1]})");
  EXPECT_EQ(live.Custom()->size(), 1u);
  EXPECT_EQ(live.Static()->size(), 1u);
  desc.UnSetTrigerId(1);
  live.UnSetTrigerId(1);
  EXPECT_EQ(base::ToJson(desc), R"({"custom_triggers_id":[101],"static_triggers_id":[]})");
  EXPECT_TRUE(live.Static()->empty());
  EXPECT_TRUE(desc.HasTrigerId(101));
  EXPECT_FALSE(desc.HasTrigerId(1));

  // A set made from ids skips those naming nothing and holds empty lists.
  StreamTriggersDesc stored{std::vector<int64_t>{999, 101}, std::nullopt};
  auto made = stored.MakeStreamTriggers(reg);
  EXPECT_EQ(base::ToJson(*made),
            R"({"custom_triggers":[{"id":101,"name":"t","text":"x","regular":false}],)"
            R"("static_triggers":[]})");
  StreamTriggersDesc decoded;
  // A false result means the decoding succeeded. A null list stays absent and is written back as
  // null, unlike an empty one, and an id that is a string makes the decoding fail.
  ASSERT_FALSE(StreamTriggersDesc::FromJson(
      base::ParseJson(R"({"custom_triggers_id":null,"static_triggers_id":[1]})").value, decoded));
  EXPECT_FALSE(decoded.CustomTriggersID);
  EXPECT_EQ(base::ToJson(decoded), R"({"custom_triggers_id":null,"static_triggers_id":[1]})");
  EXPECT_TRUE(StreamTriggersDesc::FromJson(base::ParseJson(R"({"custom_triggers_id":["a"]})").value,
                                           decoded));
}

TEST_F(TriggersTest, CheckKeepsTheRingUntilAStaticTriggerFires) {
  reg.AddCustomTrigger(Trigger("fatal", false, 101));
  StreamTriggersDesc desc{std::vector<int64_t>{101}, std::vector<int64_t>{1}};
  auto set = desc.MakeStreamTriggers(reg);
  EXPECT_EQ(set->BufferLen(), 0u);
  EXPECT_FALSE(set->Check("frame=1 time=00:00:05.00"));
  EXPECT_TRUE(set->Check("fatal: no input"));  // a custom match leaves the ring
  EXPECT_EQ(set->BufferLen(), 2u);
  // The time equals that of the first line; the "fatal" line between them has none and does not
  // break the pair.
  EXPECT_TRUE(set->Check("frame=2 time=00:00:05.00"));
  EXPECT_EQ(set->BufferLen(), 0u);                       // emptied by the static trigger
  EXPECT_FALSE(set->Check("frame=3 time=00:00:05.00"));  // the history starts again
  // With the line above, 1501 lines have gone in since the ring was emptied, and it keeps no more
  // than 1000.
  for (int i = 0; i < 1500; i++) set->Check("line");
  EXPECT_EQ(set->BufferLen(), 1000u);
}

// What readers on other threads are given: a copy of the lists that stays
// as it was when the live set changes after it, and the same copy while the
// lists do not change (the ring does not count).
TEST_F(TriggersTest, ListsAreAnUnchangingCopyUntilTheLiveSetChanges) {
  reg.AddCustomTrigger(Trigger("x", false, 101));
  StreamTriggersDesc desc{std::vector<int64_t>{101}, std::nullopt};
  auto live = desc.MakeStreamTriggers(reg);
  auto first = live->Lists();
  EXPECT_FALSE(live->Check("a line"));
  // This compares pointers: an unchanged set hands out the very same copy, not merely an equal
  // one.
  EXPECT_EQ(live->Lists(), first);
  EXPECT_EQ(first->BufferLen(), 0u);  // without the ring
  EXPECT_EQ(base::ToJson(*first), base::ToJson(*live));

  live->SetTrigerId(1, reg);
  auto second = live->Lists();
  EXPECT_NE(second, first);
  EXPECT_EQ(first->Static()->size(), 0u);
  EXPECT_EQ(second->Static()->size(), 1u);
  live->UnSetTrigerId(101);
  // This copy was taken before the removal, so it still lists trigger 101.
  EXPECT_EQ(second->Custom()->size(), 1u);
  EXPECT_TRUE(live->Lists()->Custom()->empty());
  // Removing the last custom trigger leaves an empty list, which still counts as present.
  EXPECT_TRUE(live->Lists()->HasCustomList());
}

}  // namespace
}  // namespace ffrule::triggers
