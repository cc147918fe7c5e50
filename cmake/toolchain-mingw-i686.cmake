# Cross-compiling for Windows (i686) with Debian's mingw-w64, posix thread model (std::thread
# and std::mutex work), linked statically so that the programs need no DLL beside them.
#   cmake -S . -B build-windows-... -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QV_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
