/*
 * Reads one argument of a command call out of its body by key, and turns every shape problem into
 * a failure whose text names both the command and the key. Each public reader first calls find.
 * find refuses a raw-bytes body or arguments that are not an object, and otherwise yields a
 * pointer into the body, or nullptr for a missing key. The reader then checks the JSON type and
 * moves the value out of the body, so reading the same key a second time does not return the
 * original value. Only optional_text treats a missing key or null as empty, and any accepts every
 * type, null included.
 */
#include "lib/args.h"

namespace mirtel::args {
namespace {

// With command "folder_read", key "v" and why "is missing", this gives "command folder_read:
// argument `v` is missing".
Failure arg_error(std::string_view command, std::string_view key, std::string_view why) {
  return fail("command " + std::string(command) + ": argument `" + std::string(key) + "` " +
              std::string(why));
}

// The value under key, nullptr when the key is missing; a failure when the call carries raw
// bytes or its arguments are not an object.
Outcome<nlohmann::json*> find(CommandBody& body, std::string_view command, std::string_view key) {
  auto* json = std::get_if<nlohmann::json>(&body);
  if (!json) return arg_error(command, key, "cannot be read from a raw body");
  // The object check must come first: json::find on a non-object returns end(), which would make
  // an array body look like a missing key.
  if (!json->is_object()) return arg_error(command, key, "is missing: the arguments are not an object");
  auto it = json->find(key);
  // A null pointer wrapped as a success marks an absent key, which keeps it apart from a failure.
  if (it == json->end()) return static_cast<nlohmann::json*>(nullptr);
  return &*it;
}

}  // namespace

Outcome<std::string> text(CommandBody& body, std::string_view command, std::string_view key) {
  auto v = find(body, command, key);
  if (!v) return v.failure();
  if (!*v) return arg_error(command, key, "is missing");
  if (!(*v)->is_string()) return arg_error(command, key, "must be a string");
  // get_ref gives a reference into the body, so the text is moved out rather than copied.
  return std::move((*v)->get_ref<std::string&>());
}

Outcome<std::optional<std::string>> optional_text(CommandBody& body, std::string_view command,
                                                  std::string_view key) {
  auto v = find(body, command, key);
  if (!v) return v.failure();
  // A missing key and an explicit null both give an empty optional; only non-string, non-null
  // values fail.
  if (!*v || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) return arg_error(command, key, "must be a string or null");
  return std::optional<std::string>(std::move((*v)->get_ref<std::string&>()));
}

Outcome<std::vector<std::string>> text_array(CommandBody& body, std::string_view command,
                                             std::string_view key) {
  auto v = find(body, command, key);
  if (!v) return v.failure();
  if (!*v) return arg_error(command, key, "is missing");
  if (!(*v)->is_array()) return arg_error(command, key, "must be an array of strings");
  std::vector<std::string> out;
  out.reserve((*v)->size());
  // Every element is checked before any is moved, so a rejected array such as ["a", 1] leaves the
  // body's texts in place.
  for (const auto& item : **v) {
    if (!item.is_string()) return arg_error(command, key, "must be an array of strings");
  }
  for (auto& item : **v) out.push_back(std::move(item.get_ref<std::string&>()));
  return out;
}

Outcome<bool> boolean(CommandBody& body, std::string_view command, std::string_view key) {
  auto v = find(body, command, key);
  if (!v) return v.failure();
  if (!*v) return arg_error(command, key, "is missing");
  if (!(*v)->is_boolean()) return arg_error(command, key, "must be a boolean");
  return (*v)->get<bool>();
}

Outcome<nlohmann::json> any(CommandBody& body, std::string_view command, std::string_view key) {
  auto v = find(body, command, key);
  if (!v) return v.failure();
  if (!*v) return arg_error(command, key, "is missing");
  // The whole value is moved out, whatever its type, null included.
  return std::move(**v);
}

}  // namespace mirtel::args
