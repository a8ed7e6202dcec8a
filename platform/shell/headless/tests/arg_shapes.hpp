// Command arguments at the bridge's limits, in the shapes a hostile page would choose to make
// reading them slow: each text is as large as the limit allows. Shared by the bridge's tests and
// its benchmark.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::shell::arg_shapes {

struct Shape {
  std::string text;
  std::size_t count = 0;  // members of the object, or elements of the top array
  std::size_t depth = 0;  // nesting of arrays and objects
};

// An object {"visible":true, ...} with as many further members as fit: the shortest distinct keys
// first, each member "key":0.
inline Shape most_members(std::size_t bytes) {
  static constexpr std::string_view ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  Shape shape{R"({"visible":true)", 1, 1};
  std::vector<std::size_t> digits{0};
  std::string key;
  for (;;) {
    key.clear();
    for (std::size_t d : digits) key += ALPHABET[d];
    if (shape.text.size() + key.size() + 5 + 1 > bytes) break;  // ,"key":0 and the closing brace
    shape.text += ",\"" + key + "\":0";
    ++shape.count;
    std::size_t at = digits.size();
    while (at > 0 && ++digits[at - 1] == ALPHABET.size()) digits[--at] = 0;
    if (at == 0) digits.insert(digits.begin(), 0);
  }
  shape.text += '}';
  return shape;
}

// An array [0,0,...] with as many elements as fit.
inline Shape most_elements(std::size_t bytes) {
  Shape shape{"[0", 1, 1};
  while (shape.text.size() + 2 + 1 <= bytes) {
    shape.text += ",0";
    ++shape.count;
  }
  shape.text += ']';
  return shape;
}

// An object {"visible":true, ...} whose other keys are `key_bytes` long and differ only in their
// last eight characters, so that telling two keys apart reads them whole.
inline Shape long_keys(std::size_t bytes, std::size_t key_bytes) {
  Shape shape{R"({"visible":true)", 1, 1};
  const std::string prefix(key_bytes - 8, 'k');
  for (std::size_t n = 0;; ++n) {
    std::string suffix = std::to_string(n);
    suffix.insert(0, 8 - suffix.size(), '0');
    if (shape.text.size() + key_bytes + 5 + 1 > bytes) break;
    shape.text += ",\"" + prefix + suffix + "\":0";
    ++shape.count;
  }
  shape.text += '}';
  return shape;
}

// An array of as many chains {"a":{"a":...0...}} as fit, each nested so that the whole text is
// `depth` levels deep.
inline Shape deepest(std::size_t bytes, std::size_t depth) {
  std::string chain;
  for (std::size_t i = 1; i < depth; ++i) chain += R"({"a":)";
  chain += '0';
  chain.append(depth - 1, '}');
  Shape shape{"[" + chain, 1, depth};
  while (shape.text.size() + 1 + chain.size() + 1 <= bytes) {
    shape.text += ',' + chain;
    ++shape.count;
  }
  shape.text += ']';
  return shape;
}

}  // namespace tolvane::shell::arg_shapes
