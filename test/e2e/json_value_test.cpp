// The tests' own JSON value: what the end-to-end tests lean on when they
// read the command's --json output and edit catalog entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_value.h"

namespace {

using e2e::Json;
using e2e::JsonError;

// A document read and written again keeps each number's kind, its members
// in key order, and reads back equal.
TEST(JsonValue, ParseKeepsKindsAndTheTextReadsBackEqual) {
  const Json j = Json::parse(R"({"u":3,"i":-3,"f":3.0,"s":"x\"y","n":null,"b":true,"a":[1,2.5,"z"],"o":{"k":1}})");
  struct Case {
    const char* key;
    Json::Type type;
  } cases[] = {{"u", Json::Type::Unsigned}, {"i", Json::Type::Integer}, {"f", Json::Type::Float},
               {"s", Json::Type::String},   {"n", Json::Type::Null},    {"b", Json::Type::Boolean},
               {"a", Json::Type::Array},    {"o", Json::Type::Object}};
  for (const Case& c : cases) EXPECT_EQ(j.at(c.key).type(), c.type) << c.key;
  EXPECT_EQ(j.dump(), R"({"a":[1,2.5,"z"],"b":true,"f":3.0,"i":-3,"n":null,"o":{"k":1},"s":"x\"y","u":3})");
  EXPECT_EQ(Json::parse(j.dump()), j);
  EXPECT_EQ(j["s"].get<std::string>(), "x\"y");
  EXPECT_EQ(j["a"][1].get<double>(), 2.5);
  std::istringstream in(j.dump(2));
  EXPECT_EQ(Json::parse(in), j);
}

// Text that is not JSON: a discarded value when asked, else a JsonError.
TEST(JsonValue, TextThatIsNotJsonIsDiscardedOrThrown) {
  for (const char* text : {"", "{", "[1,]", "{\"a\":1} x", "nul"}) {
    SCOPED_TRACE(text);
    const Json d = Json::parse(text, nullptr, false);
    EXPECT_TRUE(d.is_discarded());
    EXPECT_FALSE(d == d);
    EXPECT_THROW(Json::parse(text), JsonError);
  }
}

// A braced list of two-element lists led by texts is an object; any other
// braced list, and every list given to array(), is an array.
TEST(JsonValue, BracedListsBuildObjectsOrArrays) {
  const Json object = {{"n", "eq"}, {"k", "L"}, {"v", Json::array()}};
  ASSERT_TRUE(object.is_object());
  EXPECT_EQ(object.size(), 3u);
  EXPECT_EQ(object["n"], "eq");
  EXPECT_TRUE(object["v"].is_array() && object["v"].empty());

  const Json texts = {"CONSUMP", "INVEST"};
  ASSERT_TRUE(texts.is_array());
  EXPECT_EQ(texts.size(), 2u);

  const Json notKeyed = {{"n", "eq"}, {1, 2}};
  EXPECT_TRUE(notKeyed.is_array());

  const Json pair = Json::array({"T", "S1"});
  EXPECT_TRUE(pair.is_array());
  EXPECT_EQ(pair.size(), 2u);

  const Json listOfOne = Json::array({{{"n", ""}, {"k", "N"}, {"v", 10.5}}});
  ASSERT_EQ(listOfOne.size(), 1u);
  EXPECT_TRUE(listOfOne[0].is_object());
  EXPECT_EQ(listOfOne[0]["v"], 10.5);
}

// Numbers compare by value across their kinds; a negative integer never
// equals an unsigned one, however its bits read.
TEST(JsonValue, NumbersCompareByValueAcrossKinds) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    Json a, b;
    bool equal;
  } cases[] = {
      {Json(3), Json(3u), true},          {Json(3), Json(3.0), true},   {Json(3u), Json(3.0), true},
      {Json(-1), Json(top), false},       {Json(3), Json(3.5), false},  {Json(3), Json("3"), false},
      {Json(true), Json(1), false},       {Json(), Json(nullptr), true}, {Json("a"), Json(std::string("a")), true},
      {Json::array({1, 2}), Json::array({1.0, 2u}), true}, {Json::array({1, 2}), Json::array({2, 1}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a << " " << c.b;
    EXPECT_EQ(c.b == c.a, c.equal) << c.b << " " << c.a;
  }
  const Json doc = Json::parse(R"({"n":12,"name":"CovB"})");
  EXPECT_EQ(doc["n"], 12);
  EXPECT_NE(doc["n"], 13);
  EXPECT_EQ(doc["name"], "CovB");
  EXPECT_NE(doc["name"], std::string("CovC"));
}

// Reads of what is not there: read-only, an absent member is null and an
// index past the end throws; at() throws for both; a writable value
// gains the member or grows to the index.
TEST(JsonValue, AbsentMembersAndElements) {
  const Json c = Json::parse(R"({"a":[1,2]})");
  EXPECT_TRUE(c["none"].is_null());
  EXPECT_FALSE(c.contains("none"));
  EXPECT_THROW(c.at("none"), JsonError);
  EXPECT_THROW(c["a"][2], JsonError);
  EXPECT_THROW(c["a"].at(5), JsonError);
  EXPECT_THROW(c["a"]["k"], JsonError);
  EXPECT_THROW(c["a"][0].get<std::string>(), JsonError);
  EXPECT_THROW(c["a"].get<std::vector<std::string>>(), JsonError);
  EXPECT_EQ(c.value("none", 7), 7);
  EXPECT_EQ(c.value("none", ""), "");
  EXPECT_EQ(c["a"].get<std::vector<int>>(), (std::vector<int>{1, 2}));

  Json w;
  w["x"][2] = "z";
  EXPECT_EQ(w.dump(), R"({"x":[null,null,"z"]})");
  EXPECT_EQ(w.value("x", Json()).size(), 3u);
  Json scalar = 5;
  EXPECT_THROW(scalar.push_back(1), JsonError);
  EXPECT_THROW(scalar["k"], JsonError);
}

// Edits as the catalog tests make them: erase by index, by key and at a
// found element; iterate an object's values in key order with their keys.
TEST(JsonValue, EditsAndIteration) {
  Json list = Json::parse(R"([{"n":"a"},{"n":"eq"},{"n":"b"},{"n":"c"}])");
  list.erase(std::find_if(list.begin(), list.end(), [](const Json& it) { return it["n"] == "eq"; }));
  list.erase(0);
  EXPECT_EQ(list.dump(), R"([{"n":"b"},{"n":"c"}])");
  EXPECT_EQ(list.back()["n"], "c");
  EXPECT_EQ(list.front()["n"], "b");
  EXPECT_THROW(list.erase(2), JsonError);

  Json o = Json::parse(R"({"z":1,"a":2,"m":3})");
  std::string keys;
  double sum = 0;
  for (auto it = o.begin(); it != o.end(); ++it) keys += it.key();
  for (const Json& v : o) sum += v.get<double>();
  EXPECT_EQ(keys, "amz");
  EXPECT_EQ(sum, 6);
  keys.clear();
  for (const auto& item : o.items()) keys += item.key() + "=" + item.value().dump() + ";";
  EXPECT_EQ(keys, "a=2;m=3;z=1;");
  EXPECT_EQ(o.erase("m"), 1u);
  EXPECT_EQ(o.erase("m"), 0u);
  EXPECT_EQ(o.dump(), R"({"a":2,"z":1})");
  EXPECT_THROW(Json(1).begin(), JsonError);
  EXPECT_THROW(Json::array().begin().key(), JsonError);
}

}  // namespace
