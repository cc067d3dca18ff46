# Shared build settings for every target of the project.

# Warnings for our own targets only (GoogleTest and Benchmark are exempt). The conversion
# warnings ask for a cast wherever a value or its sign may change.
function(ked_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
  if(KED_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# C++17 without GNU extensions, stated as a standard rather than only as a feature: a feature
# that the compiler's default (gnu++17) already meets would put no -std= flag on the line.
function(ked_set_language target)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
endfunction()

# Language level and warnings of a library, executable or test of ours.
function(ked_target_defaults target)
  target_compile_features(${target} PUBLIC cxx_std_17)
  ked_set_language(${target})
  ked_set_warnings(${target})
endfunction()

# ked_add_library(<name> <folder-alias> SOURCES ... [LINK ...])
# One static library per source folder, with a ked::<alias> alias.
function(ked_add_library name alias)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;PRIVATE_LINK" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  add_library(ked::${alias} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  ked_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${ARG_LINK} Threads::Threads PRIVATE ${ARG_PRIVATE_LINK})
endfunction()

# ked_add_test(<name> LABEL <label> SOURCES ... [LINK ...] [TIMEOUT s])
# One GoogleTest executable per tested folder, discovered case by case and labelled,
# so that `ctest -L <label>` runs one layer. Every case gets 30 s (the slowest takes about 9 s,
# under the sanitizers too); an executable whose cases need longer names its TIMEOUT.
function(ked_add_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  ked_target_defaults(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  # The test programs' own code leaves out UBSan's null, alignment and vptr checks, which double
  # the compile time of the table-heavy tests; the libraries and tools they exercise keep every
  # check (UBSan instruments each function on its own, so the two mix freely).
  if(KED_SANITIZE STREQUAL "address")
    target_compile_options(${name} PRIVATE -fno-sanitize=null,alignment,vptr)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 30)
  endif()
  # Parameterised cases are named by their suites' name generators; without NO_PRETTY_VALUES
  # CTest would append each printed parameter ("  # GetParam() = ...") to those names.
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT}
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60)
endfunction()

# Sanitizer flags apply to everything in the build tree, GoogleTest included,
# so that instrumented and uninstrumented code never mix. The sanitizer trees optimise with -Og:
# measured on this tree it compiles the instrumented tests in less than half the time of -O1,
# and the suite runs as fast. KED_BUILD_FUZZERS instruments the
# tree for libFuzzer (coverage, ASan, UBSan); it needs clang and is switched off with a
# warning where -fsanitize=fuzzer does not link.
macro(ked_apply_sanitizers)
  if(KED_BUILD_FUZZERS)
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer,address,undefined")
    set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=fuzzer,address,undefined")
    check_cxx_source_compiles([[
      #include <cstddef>
      #include <cstdint>
      extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
    ]] KED_HAVE_LIBFUZZER)
    unset(CMAKE_REQUIRED_FLAGS)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT KED_HAVE_LIBFUZZER)
      message(WARNING "KED_BUILD_FUZZERS needs clang with -fsanitize=fuzzer; the fuzz targets are not built")
      set(KED_BUILD_FUZZERS OFF)
    elseif(NOT KED_SANITIZE STREQUAL "")
      message(FATAL_ERROR "KED_BUILD_FUZZERS brings its own sanitizers; leave KED_SANITIZE empty")
    else()
      add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer -O1)
      add_link_options(-fsanitize=address,undefined)
    endif()
  endif()
  if(KED_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -Og)
    add_link_options(-fsanitize=address,undefined)
  elseif(KED_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Og)
    add_link_options(-fsanitize=thread)
  elseif(NOT KED_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KED_SANITIZE must be empty, 'address' or 'thread'")
  endif()
endmacro()
