/*
 * Reads a candump log back for the tests, either straight into frames or through the canboatjs
 * analyzer run in a shell, which prints one JSON object per line. canboatAnalyze keeps each line's
 * text in a Decoded, and number() and text() parse that text afresh on every call, so a Decoded
 * holds no json-c object and can be copied freely. The availability check comes before any run,
 * and the decision to skip builds on it.
 */
#include "n2k_listener.h"

#include <json-c/json.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace n2k_listener {
namespace {

const std::string kAnalyzer = std::string(N2K_NODE_DIR) + "/node_modules/.bin/analyzerjs";

bool onPath(const char* program) {
  const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The member `field` of the line's "fields" object.
json_object* field(const std::string& json, const std::string& name, json_object** root) {
  *root = json_tokener_parse(json.c_str());
  // The member returned belongs to the tree in *root, so callers read or copy the value first and
  // put the root afterwards. A line that does not parse leaves *root null, which json_object_put
  // accepts.
  json_object* fields = nullptr;
  json_object* v = nullptr;
  if (*root && json_object_object_get_ex(*root, "fields", &fields))
    json_object_object_get_ex(fields, name.c_str(), &v);
  return v;
}

}  // namespace

std::vector<std::pair<std::uint64_t, sim::can::Frame>> readCandumpFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return sim::can::readCandump(ss.str());
}

bool nodeInstalled() {
  return onPath("node") && onPath("npm");
}

bool canboatUnreachable(std::string* why) {
  std::string missing;
  if (canboatAvailable(&missing)) return false;
  if (!nodeInstalled()) {
    *why = "node or npm is not installed, so canboatjs cannot be: " + missing;
    return true;
  }
  std::ifstream note(std::string(N2K_NODE_DIR) + "/canboatjs-install-failed");
  std::string first;
  // An empty note fails getline and counts as no note, so the result is false and the caller's own
  // availability check fails the test.
  if (note && std::getline(note, first)) {
    *why = "canboatjs could not be installed (" + first + "; see build-node/canboatjs-install-failed): " + missing;
    return true;
  }
  *why = missing;
  return false;
}

bool canboatAvailable(std::string* why) {
  if (!onPath("node")) {
    *why = "node is not installed";
    return false;
  }
  if (access(kAnalyzer.c_str(), X_OK) != 0) {
    *why = kAnalyzer + " missing: run scripts/setup.sh";
    return false;
  }
  return true;
}

std::optional<double> Decoded::number(const std::string& name) const {
  json_object* root = nullptr;
  json_object* v = field(json, name, &root);
  std::optional<double> out;
  if (v && (json_object_is_type(v, json_type_double) || json_object_is_type(v, json_type_int)))
    out = json_object_get_double(v);
  json_object_put(root);
  return out;
}

std::optional<std::string> Decoded::text(const std::string& name) const {
  json_object* root = nullptr;
  json_object* v = field(json, name, &root);
  std::optional<std::string> out;
  // Copied while the tree is alive, because the characters belong to the json-c object. A number
  // comes out as its JSON text.
  if (v) out = json_object_get_string(v);
  json_object_put(root);
  return out;
}

std::optional<std::vector<Decoded>> canboatAnalyze(const std::string& candumpPath) {
  std::string why;
  if (!canboatAvailable(&why)) return std::nullopt;
  char out[] = "/tmp/canboat-out-XXXXXX";
  const int fd = mkstemp(out);
  if (fd < 0) return std::nullopt;
  // mkstemp is used to reserve a unique name; the shell's redirection does the writing.
  close(fd);
  const std::string cmd = kAnalyzer + " < '" + candumpPath + "' > " + out + " 2>/dev/null";
  const int rc = std::system(cmd.c_str());
  std::optional<std::vector<Decoded>> result;
  // A failed run leaves nullopt, while a clean run without output gives an empty vector.
  if (rc == 0) {
    result.emplace();
    std::ifstream f(out);
    for (std::string l; std::getline(f, l);) {
      json_object* root = json_tokener_parse(l.c_str());
      if (!root) continue;
      Decoded d;
      d.json = l;
      json_object* v = nullptr;
      if (json_object_object_get_ex(root, "pgn", &v))
        d.pgn = static_cast<std::uint32_t>(json_object_get_int(v));
      if (json_object_object_get_ex(root, "src", &v)) d.src = json_object_get_int(v);
      if (json_object_object_get_ex(root, "dst", &v)) d.dst = json_object_get_int(v);
      if (json_object_object_get_ex(root, "prio", &v)) d.prio = json_object_get_int(v);
      json_object_put(root);
      result->push_back(std::move(d));
    }
  }
  std::remove(out);
  return result;
}

}  // namespace n2k_listener
