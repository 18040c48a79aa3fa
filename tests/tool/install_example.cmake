# SPDX-License-Identifier: MIT
# cmake -DBUILD_DIR=... -DEXAMPLE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX=... -DCC=... -P install_example.cmake
#
# Installs the build into a scratch prefix, checks its manual page and shell
# completion, then builds examples/host_example
# (every header by its <tsraster/...> name) from that prefix alone: once with
# find_package(tsraster), once with nothing but pkg-config's flags.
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
file(GLOB_RECURSE installed RELATIVE ${prefix}/include ${prefix}/include/*)
list(SORT installed)
set(want tsraster/filter.h tsraster/host.h tsraster/kernel.h tsraster/sunras.h tsraster/tskernel.h)
if(NOT installed STREQUAL want)
  message(FATAL_ERROR "want exactly these headers under include: ${want}\nhave: ${installed}")
endif()
if(NOT EXISTS ${prefix}/bin/tsras)
  message(FATAL_ERROR "not installed: bin/tsras")
endif()
file(GLOB_RECURSE libraries ${prefix}/*/libtsraster.so ${prefix}/*/libtskernel.so ${prefix}/*/libtsrashost.so)
list(LENGTH libraries count)
if(NOT count EQUAL 3)
  message(FATAL_ERROR "want three installed libraries, have: ${libraries}")
endif()
list(GET libraries 0 library)
get_filename_component(libdir ${library} DIRECTORY)

# The host library as a distribution ships it: the real file, the soname link
# programs load, and the development link they are built with.
find_program(READELF readelf)
foreach(name libtsrashost.so.3 libtsrashost.so.3.0.0)
  if(NOT EXISTS ${libdir}/${name})
    message(FATAL_ERROR "not installed: ${libdir}/${name}")
  endif()
endforeach()
if(READELF)
  run(${READELF} -d ${libdir}/libtsrashost.so)
  if(NOT run_output MATCHES "SONAME[^[]*\\[libtsrashost\\.so\\.3\\]")
    message(FATAL_ERROR "libtsrashost.so has no soname libtsrashost.so.3:\n${run_output}")
  endif()
endif()
# A program built against the package needs the host library by its soname,
# and not the kernel library, which is the host library's own business.
function(check_needed program)
  if(NOT READELF)
    return()
  endif()
  run(${READELF} -d ${program})
  if(NOT run_output MATCHES "NEEDED[^[]*\\[libtsrashost\\.so\\.3\\]" OR run_output MATCHES "NEEDED[^[]*\\[libtskernel")
    message(FATAL_ERROR "${program} should need libtsrashost.so.3 and not libtskernel:\n${run_output}")
  endif()
endfunction()

# The installed tool finds its libraries and the module from its own place.
run(${prefix}/bin/tsras --version)

# The manual page renders, without a warning, and holds every command's help.
find_program(MAN man REQUIRED)
set(page ${prefix}/${MANDIR}/man1/tsras.1)
execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 ${MAN} --warnings -l ${page}
  RESULT_VARIABLE status OUTPUT_VARIABLE rendered ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "man -l ${page} failed (${status}):\n${warnings}")
endif()
foreach(want "TSRAS INFO" "TSRAS CHECK" "TSRAS CONVERT" "--allow-truncated" "Pixel conventions")
  string(FIND "${rendered}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the rendered page lacks '${want}':\n${rendered}")
  endif()
endforeach()

# Completion, bash's and zsh's, offers convert's options as the installed
# tool's help lists them, and the formats after --to.
set(ENV{PATH} "${prefix}/bin:$ENV{PATH}")
run(bash --norc --noprofile -c [[
  source "$1"
  COMP_WORDS=(tsras convert --al) COMP_CWORD=2
  _tsras && printf '%s\n' "${COMPREPLY[@]}"
  COMP_WORDS=(tsras convert --to p) COMP_CWORD=3
  _tsras && printf '%s\n' "${COMPREPLY[@]}"
]] bash ${prefix}/${DATADIR}/bash-completion/completions/tsras)
if(NOT run_output STREQUAL "--allow-truncated\n--alpha\npng\npbm\npgm\nppm\npam\npnm\n")
  message(FATAL_ERROR "bash completion offered:\n${run_output}")
endif()
find_program(ZSH zsh REQUIRED)
# compadd and _files stand in for zsh's completion system: they print what
# they are given. (No ';' in these scripts: CMake would split them there.)
run(${ZSH} -f -c [[
  compadd() { print -rl -- "${@[$@[(i)--]+1,-1]}" }
  _files() { print -r -- "_files $*" }
  fpath=("$1" $fpath)
  autoload -Uz _tsras
  words=(tsras convert --al) CURRENT=3 PREFIX=--al
  _tsras
  words=(tsras convert -o o) CURRENT=4 PREFIX=o
  _tsras
]] zsh ${prefix}/${DATADIR}/zsh/site-functions)
if(NOT run_output MATCHES "^--allow-truncated\n--alpha\n(.*\n)?--rle\n.*_files -/\n$")
  message(FATAL_ERROR "zsh completion offered:\n${run_output}")
endif()

# CMake package: the imported target alone gives the include root, C++17
# and the libraries.
run(${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/host_example ${WORK_DIR}/cmake.ras)
if(NOT run_output MATCHES "palette: 4 entries" OR NOT run_output MATCHES "compression Run Length")
  message(FATAL_ERROR "unexpected output: ${run_output}")
endif()
check_needed(${WORK_DIR}/build/host_example)
# The same file decoded from a buffer, then from standard input, with no
# file name: pixel (0, 0) is colour 0, black; (4, 2) is colour 2, green.
run(${WORK_DIR}/build/from_memory ${WORK_DIR}/cmake.ras)
if(NOT run_output MATCHES "5 x 3, 8 bits, byte-run, decoded from [0-9]+ bytes in memory\ntop left pixel: 0 0 0 255; bottom right: 0 255 0 255\n")
  message(FATAL_ERROR "from_memory printed: ${run_output}")
endif()
execute_process(COMMAND ${WORK_DIR}/build/from_memory - INPUT_FILE ${WORK_DIR}/cmake.ras
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "^-: 5 x 3, 8 bits, byte-run\ntop left")
  message(FATAL_ERROR "from_memory - failed (${status}): ${out}${err}")
endif()
execute_process(COMMAND ${WORK_DIR}/build/from_memory - INPUT_FILE ${EXAMPLE_DIR}/CMakeLists.txt
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 1 OR NOT err STREQUAL "from_memory: '<stdin>': not a Sun Raster file\n")
  message(FATAL_ERROR "from_memory - of a text file (${status}): ${out}${err}")
endif()
run(${prefix}/bin/tsras check ${WORK_DIR}/cmake.ras)

# pkg-config: its flags alone, with the C++17 the program is written in.
# Only the host library is linked; libtskernel is its own dependency.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
run(${PKG_CONFIG} --libs tsraster)
if(run_output MATCHES "tskernel" OR NOT run_output MATCHES "-ltsrashost")
  message(FATAL_ERROR "pkg-config --libs should name libtsrashost alone: ${run_output}")
endif()
run(${PKG_CONFIG} --cflags --libs tsraster)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++17 ${EXAMPLE_DIR}/main.cpp ${EXAMPLE_DIR}/headers.cpp ${flags} -Wl,-rpath,${libdir}
    -o ${WORK_DIR}/pkgconfig_example)
run(${WORK_DIR}/pkgconfig_example ${WORK_DIR}/pkgconfig.ras)
if(NOT run_output MATCHES "palette: 4 entries")
  message(FATAL_ERROR "unexpected output: ${run_output}")
endif()
check_needed(${WORK_DIR}/pkgconfig_example)

# The C headers from C, with the same flags.
run(${PKG_CONFIG} --cflags tsraster)
string(STRIP "${run_output}" cflags)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
file(WRITE ${WORK_DIR}/headers.c
  "#include <tsraster/filter.h>\n#include <tsraster/kernel.h>\n#include <tsraster/tskernel.h>\n"
  "int main(void) { return sizeof(FileInfoRecord) == 68 ? 0 : 1; }\n")
run(${CC} -std=c99 -Wall -Werror -c ${WORK_DIR}/headers.c ${cflags} -o ${WORK_DIR}/headers.o)
