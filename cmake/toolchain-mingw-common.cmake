# Shared part of the MinGW-w64 cross toolchains. The including file sets
# QUORVANTA_MINGW_TRIPLE (x86_64-w64-mingw32 or i686-w64-mingw32) first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)

# Debian ships each compiler in a POSIX-threads and a Win32-threads build;
# either suits a program without threads. Prefer the POSIX one, whose C++
# runtime is complete, and fall back to whatever the plain name gives.
# (GoogleTest's project also enables C.)
find_program(QUORVANTA_MINGW_CXX NAMES ${QUORVANTA_MINGW_TRIPLE}-g++-posix ${QUORVANTA_MINGW_TRIPLE}-g++ REQUIRED)
find_program(QUORVANTA_MINGW_CC NAMES ${QUORVANTA_MINGW_TRIPLE}-gcc-posix ${QUORVANTA_MINGW_TRIPLE}-gcc REQUIRED)
find_program(QUORVANTA_MINGW_WINDRES NAMES ${QUORVANTA_MINGW_TRIPLE}-windres)
set(CMAKE_CXX_COMPILER ${QUORVANTA_MINGW_CXX})
set(CMAKE_C_COMPILER ${QUORVANTA_MINGW_CC})
if(QUORVANTA_MINGW_WINDRES)
  set(CMAKE_RC_COMPILER ${QUORVANTA_MINGW_WINDRES})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${QUORVANTA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime, libgcc and winpthread are linked in, so the programs run
# on a Windows that has none of MinGW's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs (and anything else the build runs) go through Wine when it
# is installed.
find_program(QUORVANTA_WINE NAMES wine wine64)
if(QUORVANTA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVANTA_WINE})
endif()
