# SPDX-License-Identifier: MIT
# The C++ names a shared library exports, against the intended list: every
# defined dynamic symbol, demangled, with its parameter list and ABI tags
# dropped (so overloads count once). A name outside the list is an internal
# that leaked into the ABI; a name missing from it, an API that is not there.
# cmake -DNM=nm -DLIB=file -DNAMES="ns::a;ns::b" -P check_host_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only -C ${LIB} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${text}")
set(have)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ [A-Za-z] (.+)$")
    set(name "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "\\(.*$" "" name "${name}")
    string(REPLACE "[abi:cxx11]" "" name "${name}")
    list(APPEND have "${name}")
  endif()
endforeach()
list(REMOVE_DUPLICATES have)
list(SORT have)
set(want ${NAMES})
list(SORT want)
if(NOT have STREQUAL want)
  set(extra ${have})
  list(REMOVE_ITEM extra ${want})
  set(missing ${want})
  list(REMOVE_ITEM missing ${have})
  message(FATAL_ERROR "exports of ${LIB}:\n  not intended: ${extra}\n  missing: ${missing}")
endif()
message(STATUS "${LIB}: exports as intended")
