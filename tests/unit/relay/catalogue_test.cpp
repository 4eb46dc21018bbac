/*
 * Unit tests for the relay catalogue. parseCatalogue turns YAML text into an ordered vector of
 * Server records, or into an error whose text names a 1-based line and column. toJson exposes four
 * members of a Server, and defaultHost picks a host from a parsed list. Two parameterized suites
 * list the shapes the parser accepts and the shapes it refuses. The last two tests parse the
 * catalogue files whose paths the build supplies through macros.
 */
#include "relay/catalogue.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velto::relay {
namespace {

// The leading comment line must be skipped. The second entry leaves out server_name, fingerprint
// and public_key, so those come back as empty strings.
const char* const kFullCatalogue = R"(# two servers
servers:
  - host: https://chat.example.org
    alias: Official server
    tor: false
    default: true
    server_name: chat.example.org
    fingerprint: 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
    public_key: fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210
  - host: http://abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx.onion
    alias: Official TOR server
    tor: true
    default: false
)";

TEST(Catalogue, ReadsEveryKeyOfEveryEntryInOrder) {
  auto parsed = parseCatalogue(kFullCatalogue);
  ASSERT_TRUE(parsed.isOk()) << parsed.error().text;
  // Server initializers follow member order: Host, Alias, Tor, Default, serverName, fingerprint,
  // publicKey.
  const std::vector<Server> expected = {
      {"https://chat.example.org", "Official server", false, true, "chat.example.org",
       "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210"},
      {"http://abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx.onion",
       "Official TOR server", true, false, "", "", ""},
  };
  EXPECT_EQ(parsed.value(), expected);
}

// name becomes the test-name suffix through the lambda passed to INSTANTIATE_TEST_SUITE_P, so it
// must be unique and a valid identifier.
struct GoodCase {
  const char* name;
  const char* yaml;
  std::vector<Server> expected;
};

class CatalogueAccepts : public ::testing::TestWithParam<GoodCase> {};

// ASSERT_TRUE stops the test before value() is read from a failed result, and it streams the error
// text into the failure message.
TEST_P(CatalogueAccepts, Parses) {
  auto parsed = parseCatalogue(GetParam().yaml);
  ASSERT_TRUE(parsed.isOk()) << parsed.error().text;
  EXPECT_EQ(parsed.value(), GetParam().expected);
}

// A missing, valueless, null or empty servers key yields an empty list rather than an error. Keys
// that are left out or have no value become empty strings or false. Unknown keys are skipped, and
// key matching is case-sensitive, so "Host" is ignored. Plain scalars such as 8080 or true are
// kept as text in text fields, and a folded block loses its newline. Aliases expand to copies of
// the anchored mapping, and anything after the first "---" is not read.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogueAccepts,
    ::testing::Values(
        GoodCase{"EmptyDocument", "", {}}, GoodCase{"OnlyComments", "# nothing here\n", {}},
        GoodCase{"NoServersKey", "other: 1\n", {}},
        GoodCase{"ServersWithoutValue", "servers:\n", {}},
        GoodCase{"ServersNull", "servers: ~\n", {}}, GoodCase{"ServersEmpty", "servers: []\n", {}},
        GoodCase{"LeftOutKeysAreEmpty",
                 "servers:\n  - host: http://h\n",
                 {{"http://h", "", false, false, "", "", ""}}},
        GoodCase{"KeysWithoutValueAreEmpty",
                 "servers:\n  - host:\n    alias: ~\n    tor:\n    default: null\n"
                 "    server_name:\n",
                 {{"", "", false, false, "", "", ""}}},
        GoodCase{"EmptyEntryMapping", "servers:\n  - {}\n", {{}}},
        GoodCase{"UnknownKeysIgnored",
                 "version: 3\nservers:\n  - host: h\n    port: 443\n    extra: [1, 2]\n"
                 "    nested: {tor: true}\n    Host: ignored\n",
                 {{"h", "", false, false, "", "", ""}}},
        GoodCase{"FlowStyle",
                 "{servers: [{host: a, default: true}, {host: b, tor: true}]}",
                 {{"a", "", false, true, "", "", ""}, {"b", "", true, false, "", "", ""}}},
        GoodCase{"ScalarsAreTexts",
                 "servers:\n  - host: 8080\n    alias: true\n    fingerprint: 'quoted'\n"
                 "    public_key: \"double\"\n    server_name: >-\n      folded\n",
                 {{"8080", "true", false, false, "folded", "quoted", "double"}}},
        GoodCase{"AnchorsAndAliases",
                 "base: &b {alias: Same, tor: true}\nservers:\n  - *b\n  - *b\n",
                 {{"", "Same", true, false, "", "", ""}, {"", "Same", true, false, "", "", ""}}},
        GoodCase{"OnlyFirstDocument",
                 "servers: [{host: one}]\n---\nservers: [{host: two}]\n",
                 {{"one", "", false, false, "", "", ""}}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// YAML 1.1 spellings count as booleans in any case shown (yes, True, on, No, OFF), as does an
// explicit !!bool tag.
TEST(Catalogue, BooleanSpellingsOfYaml11) {
  auto parsed = parseCatalogue(
      "servers:\n  - tor: yes\n  - tor: True\n  - tor: on\n  - tor: !!bool true\n"
      "  - tor: No\n  - tor: OFF\n  - tor: false\n");
  ASSERT_TRUE(parsed.isOk()) << parsed.error().text;
  std::vector<bool> tor;
  // Entries keep document order, so the vector lines up index for index with the seven entries.
  for (const auto& server : parsed.value()) tor.push_back(server.Tor);
  EXPECT_EQ(tor, (std::vector<bool>{true, true, true, true, false, false, false}));
}

struct BadCase {
  const char* name;
  const char* yaml;
  // Matched as a substring, so it may be any fragment of the full error text.
  const char* message;  // a part of the error text
  int line;             // where the error text points, 1-based
  int column;
};

class CatalogueRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(CatalogueRefuses, WithPositionAndReason) {
  const BadCase& c = GetParam();
  auto parsed = parseCatalogue(c.yaml);
  ASSERT_FALSE(parsed.isOk());
  const std::string& text = parsed.error().text;
  EXPECT_NE(text.find(c.message), std::string::npos) << text;
  const std::string position =
      "line " + std::to_string(c.line) + ", column " + std::to_string(c.column) + ":";
  EXPECT_NE(text.find(position), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogueRefuses,
    ::testing::Values(
        BadCase{"UnclosedFlow", "servers: [\n", "end of sequence flow not found", 2, 1},
        BadCase{"BadIndentation", "servers:\n  - host: a\n   alias: b\n",
                "end of sequence not found", 3, 4},
        BadCase{"TabIndentation", "servers:\n\t- host: a\n", "illegal block entry", 2, 2},
        BadCase{"RootIsText", "just some text\n", "must be a mapping", 1, 1},
        BadCase{"RootIsSequence", "- host: a\n", "must be a mapping", 1, 1},
        BadCase{"ServersIsMapping", "servers:\n  host: a\n", "\"servers\" must be a sequence", 2,
                3},
        BadCase{"ServersIsText", "servers: none\n", "\"servers\" must be a sequence", 1, 10},
        BadCase{"EntryIsText", "servers:\n  - host: a\n  - https://b\n",
                "server entry 2 must be a mapping", 3, 5},
        BadCase{"EntryIsNull", "servers:\n  -\n",
                "server entry 1 must be a mapping, not an empty value", 3, 1},
        BadCase{"EntryIsSequence", "servers:\n  - [a, b]\n", "server entry 1 must be a mapping", 2,
                5},
        BadCase{"TorMaybe", "servers:\n  - host: a\n    tor: maybe\n",
                "\"tor\" of server entry 1 must be true or false, not \"maybe\"", 3, 10},
        BadCase{"DefaultNumber", "servers:\n  - default: 1\n",
                "\"default\" of server entry 1 must be true or false", 2, 14},
        BadCase{"QuotedBoolean", "servers:\n  - tor: \"true\"\n",
                "\"tor\" of server entry 1 must be true or false", 2, 10},
        BadCase{"TaggedStringBoolean", "servers:\n  - tor: !!str true\n", "must be true or false",
                2, 10},
        BadCase{"BooleanIsList", "servers:\n  - default: [true]\n", "must be true or false", 2, 14},
        BadCase{"HostIsList", "servers:\n  - host: [a, b]\n",
                "\"host\" of server entry 1 must be a text, not a sequence", 2, 11},
        BadCase{"PinIsMapping", "servers:\n  - fingerprint: {sha256: ab}\n",
                "\"fingerprint\" of server entry 1 must be a text, not a mapping", 2, 18},
        BadCase{"KeyTwice", "servers:\n  - host: a\n    host: b\n",
                "\"host\" of server entry 1 is given twice", 3, 5}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// serverName, fingerprint and publicKey are left out of the JSON. Embedded quotes are escaped, and
// a default Server gives empty strings and false.
TEST(Catalogue, PageSeesOnlyFourMembers) {
  const Server server{"https://h:8443/base", "Name \"q\"", true, false, "h", "ab", "cd"};
  EXPECT_EQ(toJson(server).dump(),
            R"({"Host":"https://h:8443/base","Alias":"Name \"q\"","Tor":true,"Default":false})");
  EXPECT_EQ(toJson(Server{}).dump(), R"({"Host":"","Alias":"","Tor":false,"Default":false})");
}

// With no entry marked default the result is an empty string. When "b" and "c" are both marked
// default, the earlier one, "b", wins.
TEST(Catalogue, DefaultHostIsTheFirstEntryMarkedDefault) {
  EXPECT_EQ(defaultHost({}), "");
  EXPECT_EQ(defaultHost({{"a", "", false, false, "", "", ""}}), "");
  EXPECT_EQ(defaultHost({{"a", "", false, false, "", "", ""},
                         {"b", "", false, true, "", "", ""},
                         {"c", "", false, true, "", "", ""}}),
            "b");
}

// The catalogue shipped in the repository has the shape the program relies on.
TEST(ShippedCatalogue, ProductionFileHasTheDefaultServerAndTheOnionService) {
  // VELTO_PRODUCTION_CATALOGUE is a file path macro, and the test reads the whole file into a
  // string before parsing.
  auto parsed = parseCatalogue(velto::testing::readFile(VELTO_PRODUCTION_CATALOGUE));
  ASSERT_TRUE(parsed.isOk()) << parsed.error().text;
  const auto& servers = parsed.value();
  ASSERT_EQ(servers.size(), 2u);

  // Exactly 64 lowercase hex digits; regex_match must cover the whole string.
  const std::regex digest("[0-9a-f]{64}");
  EXPECT_EQ(servers[0].Alias, "Official server");
  EXPECT_TRUE(servers[0].Default);
  EXPECT_FALSE(servers[0].Tor);
  EXPECT_EQ(servers[0].Host.rfind("https://", 0), 0u) << servers[0].Host;
  // The server_name must appear somewhere inside the host URL.
  EXPECT_NE(servers[0].Host.find(servers[0].serverName), std::string::npos);
  EXPECT_FALSE(servers[0].serverName.empty());
  EXPECT_TRUE(std::regex_match(servers[0].fingerprint, digest)) << servers[0].fingerprint;
  EXPECT_TRUE(std::regex_match(servers[0].publicKey, digest)) << servers[0].publicKey;

  EXPECT_EQ(servers[1].Alias, "Official TOR server");
  EXPECT_FALSE(servers[1].Default);
  EXPECT_TRUE(servers[1].Tor);
  // The host must be plain http, with exactly 56 characters from a-z and 2-7 before ".onion".
  EXPECT_TRUE(std::regex_match(servers[1].Host, std::regex("http://[a-z2-7]{56}\\.onion")))
      << servers[1].Host;
  EXPECT_EQ(servers[1].serverName, "");
  EXPECT_EQ(servers[1].fingerprint, "");
  EXPECT_EQ(servers[1].publicKey, "");

  // Only the first entry is marked default, so its host is the one chosen.
  EXPECT_EQ(defaultHost(servers), servers[0].Host);
}

// Whichever catalogue this build compiles in must parse and name a default server, since
// that host is the initial ServerHost.
TEST(ShippedCatalogue, BuildCatalogueIsUsable) {
  // VELTO_BUILD_CATALOGUE may name a different file from the production one, so only its general
  // shape is checked here.
  auto parsed = parseCatalogue(velto::testing::readFile(VELTO_BUILD_CATALOGUE));
  ASSERT_TRUE(parsed.isOk()) << parsed.error().text;
  EXPECT_FALSE(defaultHost(parsed.value()).empty());
  // The optional group lets an empty string match, so a pin is either absent or a full 64-digit
  // lowercase hex value.
  const std::regex digestOrEmpty("([0-9a-f]{64})?");
  for (const auto& server : parsed.value()) {
    EXPECT_TRUE(std::regex_match(server.fingerprint, digestOrEmpty)) << server.Host;
    EXPECT_TRUE(std::regex_match(server.publicKey, digestOrEmpty)) << server.Host;
  }
}

}  // namespace
}  // namespace velto::relay
