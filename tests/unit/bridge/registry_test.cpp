/*
 * Tests the registry that binds native functions by name and calls them with the JSON argument
 * array the page sends. bind takes each method's parameter kinds and result handling from the
 * function's own signature. call checks arity and kinds before entering the method and returns a
 * Reply whose resolved flag, optional value and error text follow the function's return type.
 * Exceptions and unknown names come back as rejections with an error text rather than leaving
 * call.
 */
#include "bridge/registry.h"

#include <gtest/gtest.h>

#include <atomic>

namespace velto::bridge {
namespace {

struct Record {
  std::string name;
  int size = 0;
};
// This is the to_json hook found through Record's namespace, which lets a Result<Record> be sent
// as a JSON object with the two fields in that order.
void to_json(Json& j, const Record& r) { j = Json{{"name", r.name}, {"size", r.size}}; }

// Wraps the listed values in the JSON array form the page sends as call arguments.
Json args(std::initializer_list<Json> values) { return Json(values); }

// Each row: a method with a given signature, the arguments the page sends, and whether the
// method must run. Bad arity or kinds are rejected before the method is entered.
TEST(Registry, ArityAndKindChecksRejectWithoutRunning) {
  Registry registry;
  std::atomic<int> runs{0};
  // Save returns a Status while Flag and the others return nothing, so both return shapes are
  // bound the same way.
  registry.bind("Save", [&](std::string, std::string) {
    ++runs;
    return Status{};
  });
  registry.bind("Flag", [&](std::string, bool) { ++runs; });
  registry.bind("Upload",
                [&](std::string, std::vector<std::string>, std::uint64_t, std::string) { ++runs; });
  registry.bind("Bytes", [&](Bytes) { ++runs; });
  registry.bind("Options", [&](std::string, Json) { ++runs; });
  registry.bind("Texts", [&](std::map<std::string, std::string>) { ++runs; });

  struct Case {
    const char* method;
    Json arguments;
    bool runs;
  };
  // The rejected rows cover several bad inputs. Too few or too many arguments, and an object where
  // an array is due, fail the arity check. A number or null for a string fails, and so do a string
  // or a number for a bool, or a non-string inside a string list. The unsigned slot refuses a
  // negative or fractional number. Bytes refuses text that is not Base64 and a plain number array.
  // The Json slot refuses a string even when it spells an object, and map values must be strings.
  const Case cases[] = {
      {"Save", args({"key", "value"}), true},
      {"Save", args({"key"}), false},
      {"Save", args({"key", "value", "extra"}), false},
      {"Save", args({"key", 1}), false},
      {"Save", args({"key", nullptr}), false},
      {"Save", Json::object(), false},
      {"Flag", args({"key", true}), true},
      {"Flag", args({"key", "1"}), false},
      {"Flag", args({"key", 1}), false},
      {"Upload", args({"a", Json::array({"b", "c"}), 10, "t"}), true},
      {"Upload", args({"a", Json::array({"b", 3}), 10, "t"}), false},
      {"Upload", args({"a", Json::array(), -1, "t"}), false},
      {"Upload", args({"a", Json::array(), 1.5, "t"}), false},
      {"Bytes", args({"AAEC"}), true},
      {"Bytes", args({"not base64!"}), false},
      {"Bytes", args({Json::array({0, 1, 2})}), false},
      {"Options", args({"a", Json::object({{"x", 1}, {"y", Json::array()}})}), true},
      {"Options", args({"a", "{}"}), false},
      {"Texts", args({Json::object({{"alice", "1"}})}), true},
      {"Texts", args({Json::object({{"alice", 1}})}), false},
  };
  for (const auto& c : cases) {
    // Counting runs around each call shows whether a rejection happened before the method body
    // ran.
    int before = runs;
    Reply reply = registry.call(c.method, c.arguments);
    EXPECT_EQ(reply.resolved, c.runs) << c.method << " " << c.arguments.dump();
    EXPECT_EQ(runs - before, c.runs ? 1 : 0) << c.method << " " << c.arguments.dump();
    if (!c.runs) {
      // A rejection always carries some error text, even when the table does not fix its wording.
      EXPECT_FALSE(reply.error.empty());
    }
  }
}

TEST(Registry, ResultsFollowTheCallConvention) {
  Registry registry;
  registry.bind("Nothing", [] {});
  registry.bind("StatusOk", [] { return Status{}; });
  registry.bind("StatusError", [] { return Status{Error{"disk full"}}; });
  registry.bind("Text", [] { return Result<std::string>{std::string("hello")}; });
  registry.bind("TextError", [] { return Result<std::string>{Error{"no such key"}}; });
  registry.bind("Flag", [] { return true; });
  registry.bind("List", [] {
    return Result<std::vector<std::string>>{std::vector<std::string>{"a", "b"}};
  });
  registry.bind("Withheld", [] { return Withheld<std::string>{"secret"}; });
  registry.bind("Record", [] { return Result<Record>{Record{"file", 3}}; });
  registry.bind("Bytes", [] { return Result<Bytes>{Bytes{std::vector<std::uint8_t>(512, 0xab)}}; });

  auto call = [&](const char* name) { return registry.call(name, Json::array()); };
  EXPECT_TRUE(call("Nothing").resolved);
  // A method without a result resolves with no value at all, not with a JSON null.
  EXPECT_FALSE(call("Nothing").value);
  EXPECT_TRUE(call("StatusOk").resolved);
  EXPECT_FALSE(call("StatusOk").value);
  EXPECT_FALSE(call("StatusError").resolved);
  // An error inside a Status becomes the rejection text and the call is not resolved.
  EXPECT_EQ(call("StatusError").error, "disk full");
  EXPECT_EQ(call("Text").value, Json("hello"));
  EXPECT_EQ(call("TextError").error, "no such key");
  EXPECT_EQ(call("Flag").value, Json(true));
  EXPECT_EQ(call("List").value, Json::array({"a", "b"}));
  EXPECT_TRUE(call("Withheld").resolved);
  // Withheld resolves like a success but sends no value back to the page.
  EXPECT_FALSE(call("Withheld").value);
  EXPECT_EQ(call("Record").value->dump(), R"({"name":"file","size":3})");
  auto bytes = call("Bytes").value;
  ASSERT_TRUE(bytes && bytes->is_string());
  // The 512 bytes go to the page as Base64: 512 = 3·170 + 2 gives 171 groups of four, so 684
  // characters. The short last group ends in a single '=' pad.
  EXPECT_EQ(bytes->get<std::string>().size(), 684u);
  EXPECT_EQ(bytes->get<std::string>().back(), '=');
}

TEST(Registry, FaultsAndUnknownMethodsBecomeRejections) {
  Registry registry;
  registry.bind("Throws", []() -> Status { throw std::runtime_error("went wrong"); });
  Reply thrown = registry.call("Throws", Json::array());
  EXPECT_FALSE(thrown.resolved);
  // The exception's what() text is passed through as the rejection message.
  EXPECT_EQ(thrown.error, "went wrong");
  Reply unknown = registry.call("Missing", Json::array());
  EXPECT_FALSE(unknown.resolved);
  // The only thing fixed about the unknown-method error is that it names the method.
  EXPECT_NE(unknown.error.find("Missing"), std::string::npos);
}

TEST(Registry, ListsItsMethodsInNameOrder) {
  Registry registry;
  registry.bind("b", [] {});
  registry.bind("a", [] {});
  // names() is sorted by name, not by bind order.
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(registry.has("a"));
  EXPECT_FALSE(registry.has("c"));
}

}  // namespace
}  // namespace velto::bridge
