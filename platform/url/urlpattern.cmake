# URL patterns (fixed text and "*" wildcards), part of tolvane_url. Included by this directory's
# CMakeLists.txt after it defines the library.
target_sources(tolvane_url PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/urlpattern.cpp)

if(NOT TOLVANE_FUZZ)
  find_package(nlohmann_json REQUIRED)
  tolvane_test(urlpattern_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/urlpattern_test.cpp
    LIBS tolvane_url nlohmann_json::nlohmann_json
    LABELS url)
endif()
