// The command bridge's arguments as a page sends them: JSON text, read only after the access
// check, within limits that keep a hostile page from exhausting the stack or memory.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tolvane::shell {

inline constexpr std::size_t MAX_COMMAND_KEY_BYTES = 256;
inline constexpr std::size_t MAX_COMMAND_ARGS_BYTES = std::size_t{1} << 20;  // of JSON text
inline constexpr std::size_t MAX_COMMAND_ARGS_DEPTH = 64;                    // nested arrays and objects

// How deeply the arrays and objects of a JSON text nest, counted without parsing it; counting
// stops once `limit` is passed. Brackets inside strings do not count.
std::size_t json_nesting(std::string_view text, std::size_t limit);

// The arguments of one call: an object (null or empty text give {}), or a clear error for text that
// is too large, nested too deeply or not JSON.
std::expected<nlohmann::ordered_json, std::string> read_command_args(std::string_view text);

}  // namespace tolvane::shell
