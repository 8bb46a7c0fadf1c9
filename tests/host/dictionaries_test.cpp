// Dictionary helpers and the merge of changes into configurations.
#include <gtest/gtest.h>

#include "keelhub/libkeelhubcommon.h"
#include "platform/plist/xml.h"

namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;

// The helper takes the value before the key, so passing "x" and then "c" stores c = x. The last
// check, with 5 for the existing key "a", shows that a key already present is overwritten in the
// returned copy.
TEST(DictionaryHelpers, CopiesLeaveTheOriginalAlone) {
  Value original = Dictionary{{"a", 1}, {"b", "two"}};
  Value added = add_key_value_to_dict(original, "x", "c");
  Value removed = remove_key_from_dict(original, "a");
  EXPECT_EQ(original, (Value(Dictionary{{"a", 1}, {"b", "two"}})));
  EXPECT_EQ(added, (Value(Dictionary{{"a", 1}, {"b", "two"}, {"c", "x"}})));
  EXPECT_EQ(removed, (Value(Dictionary{{"b", "two"}})));
  EXPECT_EQ(add_key_value_to_dict(original, 5, "a").get("a")->int_or(), 5);
}

// Input that is no dictionary counts as an empty one: a null value comes back holding just the new
// key, and a string is dropped in favour of an empty dictionary.
TEST(DictionaryHelpers, NoDictionaryYieldsOneWithTheKey) {
  EXPECT_EQ(add_key_value_to_dict(Value(), "vol", "name"), (Value(Dictionary{{"name", "vol"}})));
  EXPECT_EQ(remove_key_from_dict(Value("text"), "k"), Value(Dictionary{}));
}

// Builds a fresh value on each call, so a test may change its copy and still compare it with
// another call. The meta group holds one node and the data group none.
Value volume() {
  return Dictionary{
      {"_id_", "Volume_v1"},
      {"Name", "v1"},
      {"Globals", Dictionary{{"FsBlockSize", 4096}, {"Quotas", false}}},
      {"StripeGroups",
       Array{
           Dictionary{
               {"_id_", "StripeGroup_meta"},
               {"StripeBreadth", 16},
               {"Nodes", Array{Dictionary{{"_id_", "Node_d1"}, {"NodeDiskDevice", "d1"}, {"NodeRotationIndex", 0}}}}},
           Dictionary{{"_id_", "StripeGroup_data"}, {"StripeBreadth", 32}, {"Nodes", Array{}}},
       }},
  };
}

TEST(UpdateWithDictionary, MergesNestedDictionariesKeyByKey) {
  Value v = volume();
  updateWithDictionary(v, Value(Dictionary{{"_id_", "v1"}, {"Globals", Dictionary{{"Quotas", true}}}}));
  EXPECT_EQ(v.get("Globals")->get("Quotas")->truth(), true);
  // FsBlockSize is absent from the diff, so its survival shows that Globals was merged and not
  // replaced.
  EXPECT_EQ(v.get("Globals")->get("FsBlockSize")->int_or(), 4096);
  EXPECT_EQ(v.get("_id_")->string_or(), "Volume_v1");  // the diff's spelling of the ID renames nothing
}

TEST(UpdateWithDictionary, ItemsMatchByIdAndMarkersAddAndRemove) {
  Value v = volume();
  Value diff = Dictionary{
      {"StripeGroups",
       Array{
           Dictionary{
               {"_id_", "StripeGroup_meta"},
               {"StripeBreadth", 64},
               {"Nodes",
                Array{Dictionary{
                    {"_id_", "Node_d2"}, {"_newid_", "YES"}, {"NodeDiskDevice", "d2"}, {"NodeRotationIndex", 1}}}}},
           Dictionary{{"_id_", "StripeGroup_data"}, {"_obsoleteid_", 1}},
           Dictionary{{"_id_", "StripeGroup_new"}, {"_newid_", true}, {"StripeBreadth", 8}},
       }},
  };
  updateWithDictionary(v, diff);
  const Array& groups = *v.get("StripeGroups")->array_if();
  // Two groups, less the obsolete one, plus the new one, make two again. The size alone would
  // therefore prove nothing, and the IDs below tell the cases apart.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].get("_id_")->string_or(), "StripeGroup_meta");
  EXPECT_EQ(groups[0].get("StripeBreadth")->int_or(), 64);
  const Array& nodes = *groups[0].get("Nodes")->array_if();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].get("NodeDiskDevice")->string_or(), "d1");
  EXPECT_EQ(nodes[1].get("NodeDiskDevice")->string_or(), "d2");
  // The marker is an instruction to the merge and must not end up in the stored configuration.
  EXPECT_EQ(nodes[1].get("_newid_"), nullptr);
  EXPECT_EQ(groups[1].get("_id_")->string_or(), "StripeGroup_new");
  EXPECT_EQ(groups[1].get("_newid_"), nullptr);
}

TEST(UpdateWithDictionary, MarkerTruthFollowsTheSystemRule) {
  struct Case {
    Value marker;
    bool removed;
  };
  const Case cases[] = {{"YES", true}, {1, true}, {true, true}, {"yes", false}, {"NO", false}, {0, false}};
  for (const auto& c : cases) {
    // Each case needs its own volume, because a true marker takes the data group out for good.
    Value v = volume();
    updateWithDictionary(v, Value(Dictionary{{"StripeGroups", Array{Dictionary{{"_id_", "StripeGroup_data"},
                                                                               {"_obsoleteid_", c.marker}}}}}));
    EXPECT_EQ(v.get("StripeGroups")->array_if()->size(), c.removed ? 1u : 2u) << c.marker.describe();
  }
}

TEST(UpdateWithDictionary, DeletionWinsOverCreation) {
  Value v = volume();
  updateWithDictionary(
      v, Value(Dictionary{
             {"StripeGroups",
              Array{Dictionary{{"_id_", "StripeGroup_meta"}, {"_newid_", "YES"}, {"_obsoleteid_", "YES"}}}}}));
  // The meta group existed before and is not created again, so of two groups the data group alone
  // is left.
  EXPECT_EQ(v.get("StripeGroups")->array_if()->size(), 1u);
}

TEST(UpdateWithDictionary, ArraysWithoutIdsAndScalarsAreReplaced) {
  // Strings carry no ID to match on, so the array is swapped whole: two recipients become one, not
  // three. The level even changes type, from number to string, while "keep" survives because the
  // diff does not name it.
  Value target = Dictionary{{"recipients", Array{"a@x", "b@x"}}, {"level", 2}, {"keep", "k"}};
  updateWithDictionary(target, Value(Dictionary{{"recipients", Array{"c@x"}}, {"level", "high"}, {"new", 1}}));
  EXPECT_EQ(target, (Value(Dictionary{{"recipients", Array{"c@x"}}, {"level", "high"}, {"keep", "k"}, {"new", 1}})));
}

TEST(UpdateWithDictionary, NonDictionaryChangesLeaveTheTargetAlone) {
  Value v = volume();
  updateWithDictionary(v, Value("nonsense"));
  EXPECT_EQ(v, volume());
}

}  // namespace
