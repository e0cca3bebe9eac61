#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "model/json_forms.h"

namespace brimtrace {

// The containers open while JSON is read event by event, for the two checks the library does not
// make: nesting deeper than kMaxJsonDepth, and a key that appears twice in one object. The keys
// of every open object are kept on one stack, so each key is looked at once.
class OpenContainers {
 public:
  // A value or key inside the open containers: false when that is too deep.
  bool fits() const { return frames_.size() < kMaxJsonDepth; }
  size_t depth() const { return frames_.size(); }

  void open() { frames_.push_back({keys_.size(), {}}); }
  void close() {
    keys_.resize(frames_.back().first_key);
    frames_.pop_back();
  }
  // Adds a key to the innermost open object; false when it is already there.
  bool add_key(const std::string& key) { return frames_.back().add(keys_, key); }

 private:
  struct Frame {
    size_t first_key = 0;
    // Objects with many keys look them up in a set; small ones (every record of ours) scan.
    std::unique_ptr<std::unordered_set<std::string>> many;

    bool add(std::vector<std::string>& keys, const std::string& key) {
      constexpr size_t kScanned = 16;
      if (many) return many->insert(key).second;
      for (size_t i = first_key; i < keys.size(); ++i) {
        if (keys[i] == key) return false;
      }
      keys.push_back(key);
      if (keys.size() - first_key > kScanned) {
        many =
            std::make_unique<std::unordered_set<std::string>>(keys.begin() + first_key, keys.end());
        keys.resize(first_key);
      }
      return true;
    }
  };

  std::vector<Frame> frames_;
  std::vector<std::string> keys_;
};

}  // namespace brimtrace
