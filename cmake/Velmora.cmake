# Shared build settings and helpers for every module.
find_package(PkgConfig REQUIRED)

add_library(velmora_warnings INTERFACE)
# Designated initializers that leave members at their defaults are intended.
target_compile_options(velmora_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(VELMORA_WERROR)
  target_compile_options(velmora_warnings INTERFACE -Werror)
endif()
# Under clang the lock annotations (base/thread_annotations.h) are checked: a
# guarded member touched without its mutex, a lock a function needs and does
# not hold, two locks taken against their declared order (the beta group).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(velmora_warnings INTERFACE -Wthread-safety -Wthread-safety-beta)
endif()
# Exact float arithmetic matters (similarity scores, resampling): never fast-math.
target_compile_options(velmora_warnings INTERFACE -fno-fast-math)

if(VELMORA_SANITIZE)
  # No vptr check: system libraries built without it call inline code of ours
  # (shared_ptr internals) on their own objects, which it reports falsely.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VELMORA_FUZZ)
  # Every object carries coverage so the fuzzers see into the libraries they call.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# velmora_module(NAME SOURCES ... [DEPS ...] [PKG ...])
# One static library per module: velmora_<NAME>, include root is src/.
function(velmora_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PKG" ${ARGN})
  set(target velmora_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE velmora_warnings)
  foreach(pkg IN LISTS ARG_PKG)
    target_link_libraries(${target} PUBLIC ${pkg})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VELMORA_LIBRARIES ${target})
endfunction()

# Leaks of the system libraries velmora does not own are suppressed in every
# test run, also when ctest is called directly.
set(VELMORA_LSAN_ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")

# Most of a sanitizer build's time goes into the test files, and most of a
# test file's time into the headers they all include: those are compiled once
# into a precompiled header that every test binary reuses.
option(VELMORA_TEST_PCH "Precompile the headers the test files share" ON)
function(velmora_use_test_pch target)
  if(NOT VELMORA_TEST_PCH)
    return()
  endif()
  if(NOT TARGET velmora_test_pch)
    file(WRITE ${CMAKE_BINARY_DIR}/velmora_test_pch.cc "")
    add_library(velmora_test_pch OBJECT ${CMAKE_BINARY_DIR}/velmora_test_pch.cc)
    # The header is used only where the definitions are the same: those of
    # the base module, and -pthread's (the toolkit's flags carry it).
    target_link_libraries(velmora_test_pch PRIVATE velmora_base GTest::gmock GTest::gtest velmora_warnings)
    target_compile_options(velmora_test_pch PRIVATE -pthread)
    target_precompile_headers(velmora_test_pch PRIVATE
      <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
      <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional>
      <future> <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread>
      <utility> <vector>)
  endif()
  target_precompile_headers(${target} REUSE_FROM velmora_test_pch)
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

# velmora_test(MODULE NAME SOURCES ... [DEPS ...])
# A GoogleTest binary whose cases carry the module's CTest label.
function(velmora_test module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main velmora_warnings)
  velmora_use_test_pch(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  # Listing the cases of a sanitizer build can be slow on a busy machine.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${module}"
               ENVIRONMENT "${VELMORA_LSAN_ENVIRONMENT}")
endfunction()

# velmora_x11_test(MODULE NAME SOURCES ... [DEPS ...] [FIXTURE])
# A GoogleTest binary whose every case runs inside a private X session
# (scripts/with-x11). FIXTURE hands it the entry fixture's path.
function(velmora_x11_test module name)
  cmake_parse_arguments(ARG "FIXTURE" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main velmora_warnings)
  velmora_use_test_pch(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  if(ARG_FIXTURE)
    target_compile_definitions(${name} PRIVATE VELMORA_ENTRY_FIXTURE="$<TARGET_FILE:entry_fixture>")
    add_dependencies(${name} entry_fixture)
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/with-x11)
  # The toolkit keeps caches for the life of the process: its leaks are not ours.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${module} TIMEOUT 120 ENVIRONMENT "${VELMORA_LSAN_ENVIRONMENT}")
endfunction()

# Imported pkg-config targets, created on first use.
macro(velmora_pkg target)
  if(NOT TARGET PkgConfig::${target})
    pkg_check_modules(${target} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  endif()
endmacro()

# velmora_helper_program(TARGET): a program that velmora starts. velmora looks
# for its helpers beside its own executable, so they are built beside it and
# installed beside it (data/CMakeLists.txt installs every one listed here).
set(VELMORA_PROGRAM_DIR ${CMAKE_BINARY_DIR}/src/main)
function(velmora_helper_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VELMORA_PROGRAM_DIR})
  set_property(GLOBAL APPEND PROPERTY VELMORA_HELPER_PROGRAMS ${target})
endfunction()
