// The host parser, for the URL parser's use.
#pragma once

#include <string_view>

#include "tolvane/url.hpp"

namespace tolvane::url::detail {

// The host parser on input that is already valid UTF-8; the result is the serialised host.
Result<std::string> parse_host_valid(std::string_view input, bool is_opaque);

}  // namespace tolvane::url::detail
