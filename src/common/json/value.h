#pragma once
// A generic JSON value as the reader produces it. Objects keep their members in text order and
// may repeat a name; integers keep their exact value when they fit 64 bits.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::json {

struct Member;
class Value;

using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Kind { Null, Bool, Unsigned, Negative, Double, String, Array, Object };

  // Constructors are defined below Member: the storage needs it complete.
  Value();
  Value(std::nullptr_t);
  Value(bool flag);
  Value(uint64_t number);
  // Only for numbers below zero: non-negative integers are always Unsigned.
  static Value negative(int64_t number);
  Value(double number);
  Value(std::string text);
  Value(std::string_view text);
  Value(const char* text);
  Value(Array elements);
  Value(Object members);

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  std::optional<bool> as_bool() const;
  std::optional<uint64_t> as_unsigned() const;
  std::optional<int64_t> as_negative() const;
  std::optional<double> as_double() const;
  const std::string* as_string() const { return std::get_if<std::string>(&storage_); }
  std::string* as_string() { return std::get_if<std::string>(&storage_); }
  const Array* as_array() const { return std::get_if<Array>(&storage_); }
  Array* as_array() { return std::get_if<Array>(&storage_); }
  const Object* as_object() const { return std::get_if<Object>(&storage_); }
  Object* as_object() { return std::get_if<Object>(&storage_); }

  // The first member of that name, for an object; null otherwise.
  const Value* find(std::string_view name) const;

  friend bool operator==(const Value&, const Value&);

 private:
  using Storage = std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object>;
  explicit Value(Storage storage);

  Storage storage_;
};

struct Member {
  std::string name;
  Value value;

  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool flag) : storage_(flag) {}
inline Value::Value(uint64_t number) : storage_(number) {}
inline Value Value::negative(int64_t number) { return Value(Storage(std::in_place_index<3>, number)); }
inline Value::Value(double number) : storage_(number) {}
inline Value::Value(std::string text) : storage_(std::move(text)) {}
inline Value::Value(std::string_view text) : storage_(std::string(text)) {}
inline Value::Value(const char* text) : storage_(std::string(text)) {}
inline Value::Value(Array elements) : storage_(std::move(elements)) {}
inline Value::Value(Object members) : storage_(std::move(members)) {}
inline Value::Value(Storage storage) : storage_(std::move(storage)) {}

// How error messages name a value: "null", "boolean `true`", "integer `-3`",
// "floating point `1.5`", "string \"a\\\"b\"", "sequence", "map".
std::string describe(const Value& value);

// The quoted debug form of a text: backslash before `"` and `\`, \t \r \n \0 for those
// characters, \u{hex} for other control, format, separator and private-use characters and
// noncharacters; everything else unchanged. `text` is valid UTF-8.
std::string debug_string(std::string_view text);

}  // namespace vorn::json
