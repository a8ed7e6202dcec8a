// A page's string as the bytes it holds, for the web-process extension (and its tests, which need
// no web process: a bare JavaScript context will do).
#pragma once

#include <jsc/jsc.h>

#include <cstddef>

namespace tolvane::shell::gtk {

// The UTF-8 bytes of the string `value`, NULs included, or none: for a value that is not a
// string, one longer than `max_units` UTF-16 units (never converted), or one that holds a lone
// surrogate. No UTF-8 text holds a lone surrogate, and the engine's conversion stops at one
// without a word, so a conversion shorter than the string is refused rather than passed on as a
// different text.
inline GBytes* string_bytes(JSCValue* value, std::size_t max_units) {
  if (value == nullptr || !jsc_value_is_string(value)) return nullptr;
  JSCContext* context = jsc_value_get_context(value);
  JSCValue* length = jsc_value_object_get_property(value, "length");
  const double units = length != nullptr && jsc_value_is_number(length) ? jsc_value_to_double(length) : -1;
  if (length != nullptr) g_object_unref(length);
  jsc_context_clear_exception(context);
  if (units < 0 || units > static_cast<double>(max_units)) return nullptr;
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  jsc_context_clear_exception(context);
  if (bytes == nullptr) return nullptr;
  gsize size = 0;
  const auto* data = static_cast<const unsigned char*>(g_bytes_get_data(bytes, &size));
  std::size_t converted = 0;  // UTF-16 units of the converted text
  for (gsize i = 0; i < size; ++i) {
    if ((data[i] & 0xC0) != 0x80) converted += data[i] >= 0xF0 ? 2 : 1;
  }
  if (static_cast<double>(converted) != units) {
    g_bytes_unref(bytes);
    return nullptr;
  }
  return bytes;
}

}  // namespace tolvane::shell::gtk
