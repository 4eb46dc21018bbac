/*
 * Parses the server catalogue YAML into Server records for the backend's pins and the page's list.
 * parseCatalogue loads the document, walks the `servers` sequence and hands each entry to
 * readEntry, which maps the known keys onto fields through readText and readFlag. Every refusal is
 * thrown as a YAML::Exception by refuse and caught once in parseCatalogue, so syntax errors and
 * shape errors both come back as the same kind of Error. toJson and defaultHost then only read the
 * finished list.
 */
#include "relay/catalogue.h"

#include <set>

#include <yaml-cpp/yaml.h>

namespace velto::relay {

namespace {

// Every refusal carries the position of the offending node, in the same form that the YAML
// reader uses for its own syntax errors, so all catalogue errors read alike.
[[noreturn]] void refuse(const YAML::Node& node, const std::string& message) {
  throw YAML::Exception(node.Mark(), message);
}

// Names a node's kind for error texts, with a scalar shown as its quoted text; null and undefined
// nodes both fall to the default and read as an empty value.
std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "\"" + node.Scalar() + "\"";
    default:
      return "an empty value";
  }
}

// A key with no value reads as empty text. Any scalar is accepted as its literal text, so a number
// or a boolean written for a text field is kept as written.
std::string readText(const YAML::Node& value, const std::string& where) {
  if (value.IsNull()) return {};
  if (!value.IsScalar()) refuse(value, where + " must be a text, not " + describe(value));
  return value.Scalar();
}

// A null value reads as false, the same as a key left out.
bool readFlag(const YAML::Node& value, const std::string& where) {
  if (value.IsNull()) return false;
  // Plain scalars ("?") and explicit booleans only: a quoted "true" is a text.
  const std::string& tag = value.Tag();
  bool flag = false;
  if (!value.IsScalar() || (tag != "?" && tag != "tag:yaml.org,2002:bool") ||
      !YAML::convert<bool>::decode(value, flag)) {
    refuse(value, where + " must be true or false, not " + describe(value));
  }
  return flag;
}

// number is the entry's 1-based position and is used only in error texts, such as "server entry
// 3".
Server readEntry(const YAML::Node& entry, size_t number) {
  const std::string entryName = "server entry " + std::to_string(number);
  if (!entry.IsMap()) refuse(entry, entryName + " must be a mapping, not " + describe(entry));

  Server server;
  std::set<std::string> seen;
  for (const auto& member : entry) {
    const YAML::Node& keyNode = member.first;
    const YAML::Node& value = member.second;
    // A key that is not a scalar cannot match any known name, so it is skipped like an unknown
    // key.
    if (!keyNode.IsScalar()) continue;
    const std::string& key = keyNode.Scalar();
    const std::string where = "\"" + key + "\" of " + entryName;

    // Exactly one of these pointers is set for a known key. The duplicate check below runs only
    // for known keys, so a repeated unknown key passes.
    std::string* text = nullptr;
    bool* flag = nullptr;
    if (key == "host") {
      text = &server.Host;
    } else if (key == "alias") {
      text = &server.Alias;
    } else if (key == "tor") {
      flag = &server.Tor;
    } else if (key == "default") {
      flag = &server.Default;
    } else if (key == "server_name") {
      text = &server.serverName;
    } else if (key == "fingerprint") {
      text = &server.fingerprint;
    } else if (key == "public_key") {
      text = &server.publicKey;
    } else {
      continue;
    }
    // A repeated key is almost certainly an editing slip; which of the two was meant cannot
    // be told, and for the pins a silent guess would be dangerous.
    if (!seen.insert(key).second) refuse(keyNode, where + " is given twice");
    // Fields start from Server's member defaults, empty or false, so a key left out keeps them.
    if (text) *text = readText(value, where);
    if (flag) *flag = readFlag(value, where);
  }
  return server;
}

}  // namespace

Result<std::vector<Server>> parseCatalogue(std::string_view yamlText) {
  try {
    const YAML::Node root = YAML::Load(std::string(yamlText));
    std::vector<Server> servers;
    // An empty document loads as null and gives an empty catalogue.
    if (root.IsNull()) return servers;
    if (!root.IsMap()) {
      refuse(root,
             "the catalogue must be a mapping with the key \"servers\", not " + describe(root));
    }
    // Indexing a const node does not add the key; a missing key gives an invalid node, which
    // `!list` catches.
    const YAML::Node list = root["servers"];
    if (!list || list.IsNull()) return servers;
    if (!list.IsSequence()) {
      refuse(list, "\"servers\" must be a sequence of entries, not " + describe(list));
    }
    servers.reserve(list.size());
    size_t number = 0;
    // The pre-increment makes the first entry number 1.
    for (const auto& entry : list) servers.push_back(readEntry(entry, ++number));
    return servers;
  } catch (const YAML::Exception& e) {
    // The exception text already carries the line and column taken from the node's mark.
    return Error{e.what()};
  }
}

// Only the four public fields go out; serverName and the two pins stay in the backend.
nlohmann::ordered_json toJson(const Server& server) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["Host"] = server.Host;
  json["Alias"] = server.Alias;
  json["Tor"] = server.Tor;
  json["Default"] = server.Default;
  return json;
}

// The first match wins, so when several entries are marked default the earliest in the file
// decides. An empty list gives empty text.
std::string defaultHost(const std::vector<Server>& servers) {
  for (const auto& server : servers) {
    if (server.Default) return server.Host;
  }
  return {};
}

}  // namespace velto::relay
