# Cross-building for 64-bit Windows with Debian's MinGW-w64 (posix thread
# model: the win32 one has no std::thread). Use with
#   cmake -G Ninja -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(RELAIS_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${RELAIS_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RELAIS_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RELAIS_MINGW_TRIPLE}-windres)

# Libraries and packages of the target only; programs of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${RELAIS_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The test programs run under Wine: ctest starts each through this script.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
