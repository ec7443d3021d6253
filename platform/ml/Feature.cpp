/*
 * Looks up named values in the provider's map. Names come out in the map's sorted order, and an
 * absent name gives a null pointer instead of creating an entry.
 */
#include "platform/ml/Feature.h"

namespace platform::ml {

std::vector<std::string> DictionaryFeatureProvider::featureNames() const {
  std::vector<std::string> names;
  names.reserve(values_.size());
  for (const auto& [name, value] : values_) names.push_back(name);
  return names;
}

const FeatureValue* DictionaryFeatureProvider::featureValue(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

FeatureValue* DictionaryFeatureProvider::mutableValue(const std::string& name) {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

}  // namespace platform::ml
