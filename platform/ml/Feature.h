#pragma once
// Named model inputs and outputs.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MultiArray.h"

namespace platform::ml {

// A feature value: a multi-array (the only kind the engine's models use), a double, an int64 or a
// text.
class FeatureValue {
 public:
  enum class Kind { multiArray, doubleValue, int64Value, string };
  FeatureValue() = default;
  FeatureValue(MultiArray a) : kind_(Kind::multiArray), array_(std::move(a)) {}
  static FeatureValue fromDouble(double v) {
    FeatureValue f;
    f.kind_ = Kind::doubleValue;
    f.number_ = v;
    return f;
  }
  static FeatureValue fromInt64(int64_t v) {
    FeatureValue f;
    f.kind_ = Kind::int64Value;
    f.number_ = static_cast<double>(v);
    return f;
  }
  static FeatureValue fromString(std::string s) {
    FeatureValue f;
    f.kind_ = Kind::string;
    f.text_ = std::move(s);
    return f;
  }

  Kind kind() const { return kind_; }
  const MultiArray* multiArrayValue() const { return kind_ == Kind::multiArray ? &array_ : nullptr; }
  MultiArray* multiArrayValue() { return kind_ == Kind::multiArray ? &array_ : nullptr; }
  double doubleValue() const { return number_; }
  int64_t int64Value() const { return static_cast<int64_t>(number_); }
  const std::string& stringValue() const { return text_; }

 private:
  Kind kind_ = Kind::multiArray;
  MultiArray array_;
  double number_ = 0;
  std::string text_;
};

// Name to value. Models read their inputs from one and return their outputs in one.
class FeatureProvider {
 public:
  virtual ~FeatureProvider() = default;
  virtual std::vector<std::string> featureNames() const = 0;
  virtual const FeatureValue* featureValue(const std::string& name) const = 0;
};

// A plain map-backed provider.
class DictionaryFeatureProvider : public FeatureProvider {
 public:
  DictionaryFeatureProvider() = default;
  explicit DictionaryFeatureProvider(std::map<std::string, FeatureValue> values) : values_(std::move(values)) {}
  void set(const std::string& name, FeatureValue v) { values_[name] = std::move(v); }
  std::vector<std::string> featureNames() const override;
  const FeatureValue* featureValue(const std::string& name) const override;
  FeatureValue* mutableValue(const std::string& name);
  const std::map<std::string, FeatureValue>& values() const { return values_; }

 private:
  std::map<std::string, FeatureValue> values_;
};

}  // namespace platform::ml
