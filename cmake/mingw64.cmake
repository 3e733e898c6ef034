# Cross-build for 64-bit Windows with Debian's mingw-w64 (the -posix variant
# of g++, package g++-mingw-w64-x86-64-posix); programs run under Wine.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw64.cmake
#
# Cross-built programs are started through the project's Wine wrapper,
# tests/tools/win/wine-run (it needs WINEPREFIX set); TOLVERA_WINE_RUN names
# another one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything linked in: the programs need no DLL beside the system's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# A Release build (the default here) is the optimisation the tests run at,
# -O2 (GCC 12 warns falsely of overlapping copies in std::string at -O3),
# stripped as it is linked.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of a Release build")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of a Release build")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

if(DEFINED ENV{TOLVERA_WINE_RUN})
  set(CMAKE_CROSSCOMPILING_EMULATOR "$ENV{TOLVERA_WINE_RUN}")
else()
  get_filename_component(_tolvera_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${_tolvera_root}/tests/tools/win/wine-run")
endif()
