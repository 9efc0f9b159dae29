#include "common/json.h"

#include <gtest/gtest.h>

namespace tr {
namespace {

TEST(Json, WritesInFieldOrderWithEscapesAndNullLists) {
  json::Writer w;
  w["zeta"] = "<a & b>";
  // An untouched List writes null; after markFilled an empty one writes [].
  w["alpha"] = json::listValue(List<int>{});
  List<int> filled;
  filled.markFilled();
  w["empty"] = json::listValue(filled);
  // The line separator character comes out as the six-character escape, not raw.
  w["sep"] = "x\u2028y";
  EXPECT_EQ(json::dump(w), R"({"zeta":"\u003ca \u0026 b\u003e","alpha":null,"empty":[],"sep":"x\u2028y"})");
  EXPECT_EQ(json::dump(w, 2).substr(0, 13), "{\n  \"zeta\": \"");
}

TEST(Json, ReadsLeniently) {
  auto v = json::parse(R"({"SITEID": 42, "name": null, "unknown": [1], "On": true, "siteid": 7})");
  ASSERT_TRUE(v.ok());
  int64_t site = 0;
  std::string name = "keep";
  bool on = false;
  // get returns an Error that is falsy on success.
  EXPECT_FALSE(json::get(*v, "siteid", site));
  EXPECT_FALSE(json::get(*v, "name", name));
  EXPECT_FALSE(json::get(*v, "on", on));
  EXPECT_EQ(site, 7);  // an exact match wins over a case-insensitive one
  // Both SITEID and siteid match SiteId only without case. Which one wins isn't fixed, so either
  // value passes.
  EXPECT_FALSE(json::get(*v, "SiteId", site));
  EXPECT_TRUE(site == 42 || site == 7);
  // A null value leaves name as it was.
  EXPECT_EQ(name, "keep");
  EXPECT_TRUE(on);
}

TEST(Json, WrongTypesAreErrors) {
  auto v = json::parse(R"({"a": "1", "b": 1.5, "c": 1, "d": {}})");
  ASSERT_TRUE(v.ok());
  int64_t i = 0;
  std::string s;
  bool b = false;
  // String for int, fraction for int, number for string, object for bool and number for list are
  // each an error.
  EXPECT_TRUE(json::get(*v, "a", i));
  EXPECT_TRUE(json::get(*v, "b", i));
  EXPECT_TRUE(json::get(*v, "c", s));
  EXPECT_TRUE(json::get(*v, "d", b));
  List<std::string> l;
  EXPECT_TRUE(json::getList(*v, "c", l));
}

TEST(Json, ParseErrors) {
  EXPECT_EQ(json::parse("").error().message(), "unexpected end of JSON input");
  EXPECT_FALSE(json::parse("{").ok());
  EXPECT_FALSE(json::parse("{} x").ok());
}

TEST(Json, ListsKeepNullVersusEmpty) {
  auto v = json::parse(R"({"a": null, "b": [], "c": ["x", null]})");
  ASSERT_TRUE(v.ok());
  List<std::string> a, b, c;
  ASSERT_FALSE(json::getList(*v, "a", a));
  ASSERT_FALSE(json::getList(*v, "b", b));
  ASSERT_FALSE(json::getList(*v, "c", c));
  EXPECT_TRUE(a.isNull());
  EXPECT_FALSE(b.isNull());
  EXPECT_EQ(c, (std::vector<std::string>{"x", ""}));
}

}  // namespace
}  // namespace tr
