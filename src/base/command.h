// One command call from the page, and the way its answer goes back.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"

namespace mirtel {

// Request headers, names in lower case, first value only, as received (not yet checked for
// printable bytes: the command that reads a header decides whether it is usable).
using Headers = std::map<std::string, std::string>;

// The arguments of a call: a JSON value, or raw bytes (only folder_write expects those).
using CommandBody = std::variant<nlohmann::json, Bytes>;

// What a command ends with. A value is JSON text (already serialised, so results with a fixed
// member order keep it); folder_read answers raw bytes; a failure text rejects the page's promise.
class CommandResult {
 public:
  enum class Kind { json, bytes, failure };

  // Serialised compactly; objects come out with members in byte order of their names.
  static CommandResult value(const nlohmann::json& v);
  static CommandResult json_text(std::string text);
  static CommandResult null() { return json_text("null"); }
  static CommandResult bytes(Bytes data);
  static CommandResult failure(std::string text);

  Kind kind() const { return kind_; }
  // JSON text for json; the failure text (not JSON-encoded) for failure.
  const std::string& text() const { return text_; }
  const Bytes& data() const { return data_; }
  Bytes& data() { return data_; }

 private:
  CommandResult(Kind kind, std::string text, Bytes data)
      : kind_(kind), text_(std::move(text)), data_(std::move(data)) {}
  Kind kind_;
  std::string text_;
  Bytes data_;
};

// How a failed test shows a result and its kind.
void PrintTo(CommandResult::Kind kind, std::ostream* os);
void PrintTo(const CommandResult& result, std::ostream* os);

// The way back to the page. Used exactly once; an answer dropped unused rejects the call so
// that no promise is left hanging.
class Answer {
 public:
  using Sink = std::function<void(CommandResult)>;
  Answer() = default;
  explicit Answer(Sink sink) : sink_(std::move(sink)) {}
  Answer(Answer&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  Answer& operator=(Answer&& other) noexcept;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer();

  void send(CommandResult result);
  bool used() const { return !sink_; }

 private:
  Sink sink_;
};

struct CommandCall {
  std::string name;
  CommandBody body;
  Headers headers;
  Answer answer;
};

}  // namespace mirtel
