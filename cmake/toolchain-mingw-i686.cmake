# SPDX-License-Identifier: MIT
# Cross build of the 32-bit Windows DLLs (TSRASTER.DLL, TSKERNEL.DLL) and the
# test programs with Debian's MinGW-w64 for i686; the programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(TS_MINGW_TRIPLE i686-w64-mingw32)
# The posix thread model, named explicitly so the result does not depend on
# the system's alternatives; it gives the tests std::thread and std::mutex.
set(CMAKE_C_COMPILER ${TS_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TS_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TS_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TS_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes (libgcc, libstdc++, winpthread) go into each binary,
# so the DLLs and the test programs need only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine, headless and quiet, in a prefix of the build
# tree (scripts/stage-win32.sh initialises it once with wineboot); wine-run.sh
# reports the exit status of a program that fails.
find_program(TS_WINE wine)
if(TS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env -u DISPLAY WINEDEBUG=-all WINEARCH=win32 WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
      WINEDLLOVERRIDES=mscoree,mshtml= sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${TS_WINE})
endif()
