// The modem model's few json-c helpers, shared by its files.
#pragma once

#include <json-c/json.h>

#include <optional>
#include <string>

namespace modem::json {

// Owns one json-c object.
struct Json {
  json_object* obj;
  explicit Json(json_object* o) : obj(o) {}
  ~Json() { json_object_put(obj); }
  Json(const Json&) = delete;
  Json& operator=(const Json&) = delete;
};

inline std::string text(json_object* o) {
  return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// The string member `key`, or nullopt.
inline std::optional<std::string> stringMember(json_object* o, const char* key) {
  json_object* f = nullptr;
  if (!o || !json_object_object_get_ex(o, key, &f) || !json_object_is_type(f, json_type_string)) {
    return std::nullopt;
  }
  return std::string(json_object_get_string(f));
}

// The integer member `key`, or nullopt (a number with a fraction is none).
inline std::optional<long long> intMember(json_object* o, const char* key) {
  json_object* f = nullptr;
  if (!o || !json_object_object_get_ex(o, key, &f) || !json_object_is_type(f, json_type_int)) {
    return std::nullopt;
  }
  return static_cast<long long>(json_object_get_int64(f));
}

}  // namespace modem::json
