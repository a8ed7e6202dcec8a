// The command bridge's arguments as a page sends them: JSON text, read only after the access
// check, within limits that keep a hostile page from exhausting the stack or memory.
#pragma once

#include <tolvane/shell/runtime.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tolvane::shell {

inline constexpr std::size_t MAX_COMMAND_KEY_BYTES = 256;
inline constexpr std::size_t MAX_COMMAND_ARGS_BYTES = std::size_t{1} << 20;  // of JSON text
inline constexpr std::size_t MAX_COMMAND_ARGS_DEPTH = 64;                    // nested arrays and objects
// Arguments up to this size are read where the call arrives, on the main thread; larger ones on a
// worker, so that no page holds the main loop for longer than reading this much takes.
inline constexpr std::size_t MAX_INLINE_ARGS_BYTES = 4096;

// How deeply the arrays and objects of a JSON text nest, counted without parsing it; counting
// stops once `limit` is passed. Brackets inside strings do not count.
std::size_t json_nesting(std::string_view text, std::size_t limit);

// The arguments of one call: the JSON value (null or empty text give {}), or a clear error for text
// that is too large, nested too deeply or not JSON. Objects are sorted trees: reading costs
// n log n in the members, whatever their keys. Reading gives up once `stop` is requested.
std::expected<nlohmann::json, std::string> read_command_args(std::string_view text, const StopToken& stop = {});

}  // namespace tolvane::shell
