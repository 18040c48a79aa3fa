# SPDX-License-Identifier: MIT
include(CheckLinkerFlag)

# ts_version_script(TARGET FILE): pins a shared library's exports to FILE
# where the linker takes version scripts.
check_linker_flag(CXX "-Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/probe.map" TS_HAVE_VERSION_SCRIPT)
function(ts_version_script target file)
  if(TS_HAVE_VERSION_SCRIPT)
    target_link_options(${target} PRIVATE "-Wl,--version-script=${file}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${file})
  endif()
endfunction()

# ts_codec_options(TARGET): how the module's code is compiled, wherever it
# is built: hidden symbols, no exceptions, no RTTI.
function(ts_codec_options target)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU,Clang>:-fno-exceptions -fno-rtti>)
endfunction()

# ts_add_test(NAME SOURCES... [LIBS ...] [SCALAR | SCALAR_ONLY]): a GoogleTest
# executable run by CTest. SCALAR runs its tests a second time with
# TSRASTER_SCALAR=1 (the vector paths left for their scalar twins), each
# named with the suffix .scalar and labelled "scalar"; SCALAR_ONLY runs them
# that way alone (a program built from scalar twins). SUFFIX names the tests
# of a program that repeats another's with the suffix.
function(ts_add_test name)
  cmake_parse_arguments(T "SCALAR;SCALAR_ONLY" "SUFFIX" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tsraster_headers GTest::gtest GTest::gtest_main tsraster_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(T_SUFFIX)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_SUFFIX ${T_SUFFIX} PROPERTIES TIMEOUT 300)
  elseif(NOT T_SCALAR_ONLY)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
  if(T_SCALAR OR T_SCALAR_ONLY)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_SUFFIX .scalar
      PROPERTIES TIMEOUT 300 ENVIRONMENT TSRASTER_SCALAR=1 LABELS scalar)
  endif()
endfunction()

# ts_add_fuzzer(NAME SOURCE [LIBS ...]): a libFuzzer executable fuzz_NAME,
# built and linked with TS_FUZZ_FLAGS (set by fuzz/CMakeLists.txt).
function(ts_add_fuzzer name source)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(fuzz_${name} ${source})
  target_compile_options(fuzz_${name} PRIVATE ${TS_FUZZ_FLAGS})
  target_link_options(fuzz_${name} PRIVATE ${TS_FUZZ_FLAGS} -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS} tsraster_warnings)
endfunction()
