# Deployment settings, compiled in. Defaults live on reserved example domains so that
# a test build can point them at a local stand-in of the web app.
set(TOLVANE_APP_HOST "app.tolvane.example" CACHE STRING "Host of the web app (https)")
set(TOLVANE_API_HOST "api.tolvane.example" CACHE STRING "API host of the web app")
set(TOLVANE_SANDBOX_HOST "sandbox.tolvane.example" CACHE STRING "Sandbox host of the web app")
set(TOLVANE_COLLAB_HOST "collab.tolvane.example" CACHE STRING "Collaboration host (wss)")
set(TOLVANE_CHALLENGE_HOST "challenge.tolvane.example" CACHE STRING "Host of the bot-challenge service")
set(TOLVANE_DOCS_URL "https://docs.tolvane.example" CACHE STRING "Root URL of the documentation site")
set(TOLVANE_APP_IDENTIFIER "example.tolvane.desktop" CACHE STRING "Application identifier, reverse-domain form")
set(TOLVANE_COPYRIGHT "Copyright © 2026 Tolvane" CACHE STRING "Copyright text")
set(TOLVANE_UPDATE_PUBKEY_FILE "${CMAKE_CURRENT_SOURCE_DIR}/config/keys/update.pub" CACHE FILEPATH
  "minisign public key file that update packages must verify against")
option(TOLVANE_SELF_UPDATING_INSTALL
  "Mark the install prefix as the application's own tree, which installed updates may replace" OFF)
set(TOLVANE_TESTDATA_DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests/data" CACHE PATH
  "External conformance data (WPT)")

foreach(host APP_HOST API_HOST SANDBOX_HOST COLLAB_HOST CHALLENGE_HOST)
  if(NOT TOLVANE_${host} MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
    message(FATAL_ERROR "TOLVANE_${host} must be a lower-case ASCII host name, got '${TOLVANE_${host}}'")
  endif()
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
  ${CMAKE_BINARY_DIR}/generated/tolvane/build_settings.hpp @ONLY)
add_library(tolvane_settings INTERFACE)
target_include_directories(tolvane_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
