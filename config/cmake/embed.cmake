# Writes a C++ source that holds the bytes of INPUT as the array SYMBOL (and SYMBOL_SIZE).
# Usage: cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=NAME -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
if(size EQUAL 0)
  message(FATAL_ERROR "embed.cmake: ${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by embed.cmake; do not edit.\n"
  "#include \"embedded.hpp\"\n\n"
  "namespace tolvane_config::generated {\n\n"
  "extern const std::uint8_t ${SYMBOL}[] = {\n  ${bytes}\n};\n"
  "extern const std::size_t ${SYMBOL}_SIZE = ${size};\n\n"
  "}  // namespace tolvane_config::generated\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
