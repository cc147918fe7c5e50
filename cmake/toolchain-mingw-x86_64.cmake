# Cross-compiling for Windows (x86_64) with Debian's mingw-w64, posix thread model (std::thread
# and std::mutex work), linked statically so that the programs need no DLL beside them.
#   cmake -S . -B build-windows-... -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QV_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
