// The value every event carries: null, a signed 32-bit integer, or a string of single bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace qv {

class DataValue {
  public:
    DataValue() = default;  // null
    DataValue(std::int32_t value) : v_(value) {}
    DataValue(std::string bytes) : v_(std::move(bytes)) {}
    DataValue(std::string_view bytes) : v_(std::string(bytes)) {}
    DataValue(const char* bytes) : v_(std::string(bytes)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
    bool isInt() const { return std::holds_alternative<std::int32_t>(v_); }
    bool isString() const { return std::holds_alternative<std::string>(v_); }

    // As a truth value (visible, enabled): false only for the integer 0; null and every
    // string, "0" included, are true.
    bool truth() const;
    // As text: a string is itself, an integer its decimal digits ("-" when negative),
    // null the empty text.
    std::string text() const;
    // As an integer: an integer is itself; a string gives an optional leading "-" or "+"
    // and the decimal digits after it, up to the first other character (none give 0);
    // values beyond the 32-bit range saturate. Null gives 0.
    std::int32_t toInt() const;

    friend bool operator==(const DataValue&, const DataValue&) = default;

  private:
    std::variant<std::monostate, std::int32_t, std::string> v_;
};

}  // namespace qv
