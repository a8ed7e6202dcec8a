# Reads a minisign public-key file as minisign writes it: an untrusted comment line of any length
# (the key id in it has no leading zeros, so files differ in size) and a key line of 56 Base64
# characters (a 42-byte record), each ended by a line feed. Sets OUT to the text; a file of another
# form stops the configuration.
#
# Also a script: cmake -DKEY_FILE=<file> -P update_key.cmake checks one file.
function(tolvane_read_update_key file out)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "TOLVANE_UPDATE_PUBKEY_FILE: no file '${file}'")
  endif()
  file(READ "${file}" text)
  if(NOT text MATCHES "^untrusted comment: [^\n\r\"\\\\]*\n[A-Za-z0-9+/]+=*\n$")
    message(FATAL_ERROR "TOLVANE_UPDATE_PUBKEY_FILE: '${file}' is not a minisign public-key file "
      "(an untrusted comment line and a Base64 key line, each ended by a line feed)")
  endif()
  string(REGEX MATCH "\n[^\n]*\n$" key_line "${text}")
  string(LENGTH "${key_line}" key_line_length)
  if(NOT key_line_length EQUAL 58)  # 56 characters between the two line feeds
    message(FATAL_ERROR "TOLVANE_UPDATE_PUBKEY_FILE: the key line must hold 56 Base64 characters (a 42-byte key record)")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tolvane_read_update_key("${KEY_FILE}" text)
  message(STATUS "a usable key file: ${KEY_FILE}")
endif()
