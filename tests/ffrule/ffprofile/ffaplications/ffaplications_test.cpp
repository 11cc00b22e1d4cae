/*
 * Exercises the application store: how it numbers entries, merges an updated list, finds entries
 * by id and goes to and from JSON. Each test first loads a list, and its later calls build on what
 * the earlier ones left, so their order matters.
 */
#include "ffrule/ffprofile/ffaplications/ffaplications.h"

#include <gtest/gtest.h>

namespace ffrule::ffprofile::ffaplications {
namespace {

// Writes a space after every entry, the last one included, so the expected strings end in a space.
std::string Show(const Applications& a) {
  std::string s;
  for (const auto& x : a.Apl) s += std::to_string(x.Id) + "=" + x.Path + " ";
  return s;
}

// A store of its own per test, reached by the store's own names.
class ApplicationsTest : public ::testing::Test {
 protected:
  void LoadApplications(const std::optional<Applications>& a) { store_.LoadApplications(a); }
  auto UpdateApplications(const std::vector<Application>& l) {
    return store_.UpdateApplications(l);
  }
  int64_t AddAplication(const std::string& p) { return store_.AddAplication(p); }
  auto GetApplicationById(int64_t id) { return store_.GetApplicationById(id); }
  Applications GetAplications() { return store_.GetAplications(); }

  // gtest builds a new fixture for each test, so ids used up in one cannot shift those expected in
  // another.
  ApplicationStore store_;
};

TEST_F(ApplicationsTest, UpdateKeepsOrderAndNumbersNewOnes) {
  LoadApplications(Applications{{{1, "/opt/ff-one"}, {2, "/opt/ff-two"}}});
  // Id 1 is absent from the new list and is dropped, id 2 takes the new path, and id 0 asks for a
  // number: 2 + 1 = 3.
  auto [ids, apps] = UpdateApplications({{2, "/opt/ff-three"}, {0, "/opt/ff-four"}});
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(Show(apps), "2=/opt/ff-three 3=/opt/ff-four ");
  // The given order of existing elements is not adopted.
  EXPECT_EQ(Show(UpdateApplications({{3, "/opt/ff-four"}, {2, "/opt/ff-three"}}).second),
            "2=/opt/ff-three 3=/opt/ff-four ");
  // An explicit id above the counter raises it.
  EXPECT_EQ(Show(UpdateApplications({{2, "a"}, {3, "b"}, {10, "c"}, {0, "d"}, {0, "e"}}).second),
            "2=a 3=b 10=c 11=d 12=e ");
  // An empty list removes all entries.
  EXPECT_EQ(Show(UpdateApplications({}).second), "");
}

TEST_F(ApplicationsTest, AddByPathAndLookup) {
  LoadApplications(std::nullopt);  // absent in the configuration: empty, counter 0
  EXPECT_EQ(AddAplication("/opt/ff"), 1);
  EXPECT_EQ(AddAplication("/opt/ff"), 1);
  EXPECT_EQ(AddAplication("/opt/FF"), 2);  // letter case counts
  EXPECT_EQ(GetApplicationById(2), std::make_pair(true, std::string("/opt/FF")));
  // An unknown id gives false and an empty path.
  EXPECT_EQ(GetApplicationById(0), std::make_pair(false, std::string()));
  EXPECT_EQ(base::ToJson(GetAplications()),
            R"({"apl":[{"id":1,"path":"/opt/ff"},{"id":2,"path":"/opt/FF"}]})");
  Applications back;
  // A true result means an error; the test stops there, since the load below needs the parsed
  // list.
  ASSERT_FALSE(
      Applications::FromJson(base::ParseJson(R"({"apl":[{"id":7,"path":"x"}]})").value, back));
  LoadApplications(back);
  // The loaded list replaces the old one and numbering goes on from its id 7, giving 8.
  EXPECT_EQ(AddAplication("y"), 8);
}

}  // namespace
}  // namespace ffrule::ffprofile::ffaplications
