# Cross build for 32-bit Windows with Debian's MinGW-w64 (package
# g++-mingw-w64-i686). Used by the `windows-i686` preset; its tests need a
# 32-bit Wine.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QUORVANTA_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
