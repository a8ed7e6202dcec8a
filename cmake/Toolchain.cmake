# Warnings, sanitizers and the fuzzing toolchain, applied to the project's own targets.

add_library(tolvane_defaults INTERFACE)
target_compile_options(tolvane_defaults INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
  $<$<BOOL:${TOLVANE_WERROR}>:-Werror>
  # GCC 12's optimizer reports false overlaps (std::string's inlined insert) and false
  # uninitialized reads (std::expected) at -O2 and above: kept as warnings, not errors.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-error=restrict -Wno-error=maybe-uninitialized>)

if(TOLVANE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(TOLVANE_GTK)
    # WebKit is built without RTTI: releasing its shared_ptr control blocks through libstdc++'s
    # sanitized inline code fails the vptr check. Only a recoverable check can be suppressed
    # (platform/shell/gtk/tests/ubsan.supp); every other vptr report still halts the run.
    add_compile_options(-fsanitize-recover=vptr)
  endif()
elseif(TOLVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TOLVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TOLVANE_SANITIZE must be '', 'address' or 'thread'")
endif()

if(TOLVANE_FUZZ)
  # libstdc++ 12 hides std::expected from clang, so the fuzz build uses libc++;
  # the libFuzzer runtime itself is built against libstdc++ and is linked beside it.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOLVANE_FUZZ needs clang (configure with CXX=clang++-16)")
  endif()
  add_compile_options(-stdlib=libc++ -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-stdlib=libc++ -fsanitize=address,undefined)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} --print-file-name=libclang_rt.fuzzer-x86_64.a
    OUTPUT_VARIABLE TOLVANE_FUZZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${TOLVANE_FUZZER_RUNTIME}")
    set(TOLVANE_FUZZER_RUNTIME /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a)
  endif()
  find_file(TOLVANE_LIBSTDCXX libstdc++.so.6 PATHS /usr/lib/x86_64-linux-gnu REQUIRED NO_DEFAULT_PATH)
  function(tolvane_fuzz_target name source)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${ARGN} ${TOLVANE_FUZZER_RUNTIME} ${TOLVANE_LIBSTDCXX})
  endfunction()
endif()

# Unit tests: one gtest executable per module, registered with CTest.
function(tolvane_test_executable name sources libs)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE tolvane_defaults ${libs} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TOLVANE_TESTDATA_DIR="${TOLVANE_TESTDATA_DIR}"
    TOLVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

function(tolvane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  tolvane_test_executable(${name} "${T_SOURCES}" "${T_LIBS}")
  # One label per executable (its module); the test script selects stages by excluding "e2e".
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  list(GET T_LABELS 0 label)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${label}")
endfunction()

# Tests that need a display: the executable runs as one test on a private Xvfb display of its own
# (scripts/with-xvfb), so display tests may run side by side. GTK, fontconfig and WebKit keep
# process-long state that LeakSanitizer would report, so leak checks are off for them.
function(tolvane_display_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;INCLUDES" ${ARGN})
  tolvane_test_executable(${name} "${T_SOURCES}" "${T_LIBS}")
  target_include_directories(${name} PRIVATE ${T_INCLUDES})
  if(NOT T_LABELS)
    set(T_LABELS gtk)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 180)
  endif()
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()
