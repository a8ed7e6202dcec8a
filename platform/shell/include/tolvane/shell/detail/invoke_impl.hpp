// The shell's argument conversion for the JSON types a command may take. Each conversion reads
// one key of the call's argument object; a missing key or another JSON type gives the shell's
// argument error (argument_error).
#pragma once

#include <tolvane/shell/shell.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvane::shell {

template <>
std::expected<bool, std::string> Invoke::arg<bool>(std::string_view key) const;
template <>
std::expected<std::string, std::string> Invoke::arg<std::string>(std::string_view key) const;
template <>
std::expected<std::int64_t, std::string> Invoke::arg<std::int64_t>(std::string_view key) const;
template <>
std::expected<double, std::string> Invoke::arg<double>(std::string_view key) const;
// Any JSON value that is present, null included.
template <>
std::expected<Json, std::string> Invoke::arg<Json>(std::string_view key) const;

template <class T>
std::expected<T, std::string> Invoke::arg(std::string_view) const {
  static_assert(sizeof(T) == 0, "Invoke::arg converts to bool, std::string, std::int64_t, double or Json");
  return std::unexpected(std::string());
}

}  // namespace tolvane::shell
