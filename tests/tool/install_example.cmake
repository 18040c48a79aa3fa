# SPDX-License-Identifier: MIT
# cmake -DBUILD_DIR=... -DEXAMPLE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX=... -P install_example.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(path bin/tsras include/tsraster/filter/filter.h include/tsraster/kernel/kernel.h
             include/tsraster/kernel/tskernel.h include/tsraster/host/tsras_host.h)
  if(NOT EXISTS ${prefix}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
file(GLOB_RECURSE libraries ${prefix}/*/libtsraster.so ${prefix}/*/libtskernel.so ${prefix}/*/libtsrashost.so)
list(LENGTH libraries count)
if(NOT count EQUAL 3)
  message(FATAL_ERROR "want three installed libraries, have: ${libraries}")
endif()
list(GET libraries 0 library)
get_filename_component(libdir ${library} DIRECTORY)

# The installed tool finds its libraries and the module from its own place.
run(${prefix}/bin/tsras --version)

# CMake package.
run(${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/host_example ${WORK_DIR}/cmake.ras)
if(NOT run_output MATCHES "palette: 4 entries")
  message(FATAL_ERROR "unexpected output: ${run_output}")
endif()
run(${prefix}/bin/tsras check ${WORK_DIR}/cmake.ras)

# pkg-config.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs tsraster)
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${CXX} -std=c++17 ${EXAMPLE_DIR}/main.cpp ${flags} -Wl,-rpath,${libdir} -o ${WORK_DIR}/pkgconfig_example)
  run(${WORK_DIR}/pkgconfig_example ${WORK_DIR}/pkgconfig.ras)
endif()
