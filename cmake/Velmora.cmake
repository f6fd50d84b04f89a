# Shared build settings and helpers for every module.
find_package(PkgConfig REQUIRED)

add_library(velmora_warnings INTERFACE)
# Designated initializers that leave members at their defaults are intended.
target_compile_options(velmora_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(VELMORA_WERROR)
  target_compile_options(velmora_warnings INTERFACE -Werror)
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
endfunction()

# velmora_test(MODULE NAME SOURCES ... [DEPS ...])
# A GoogleTest binary whose cases carry the module's CTest label.
function(velmora_test module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main velmora_warnings)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  # A list inside PROPERTIES would be split into separate arguments: escape it.
  set(labels ${module} ${ARG_LABELS})
  string(REPLACE ";" "\\;" labels "${labels}")
  # Listing the cases of a sanitizer build can be slow on a busy machine.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${labels}"
               ENVIRONMENT "VELMORA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# Imported pkg-config targets, created on first use.
macro(velmora_pkg target)
  if(NOT TARGET PkgConfig::${target})
    pkg_check_modules(${target} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  endif()
endmacro()
