# Cross-builds the Windows x86-64 DLLs and programs with Debian's MinGW-w64
# (the posix thread model, which std::mutex needs) and runs the built programs
# under Wine:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZQ_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZQ_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZQ_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZQ_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZQ_MINGW_TRIPLET})
# Build tools (flatc, the compilers' helpers) come from the host; libraries,
# headers and packages only from the MinGW tree, never from the host's /usr.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The GCC runtime (libgcc, libstdc++, winpthread) is linked into each DLL and
# program, so what ships is our DLLs and TensorFlow Lite's, nothing of MinGW.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
# ctest and build-time helpers start the programs through Wine, quietly, in a
# Wine prefix of this build folder (created on first use); the build tree's
# bin/ (our DLLs and TensorFlow Lite's) is on the programs' PATH. Wine maps
# drive Z: to the host's root.
set(ZQ_WINE "/usr/lib/wine/wine64" CACHE FILEPATH "Wine loader for 64-bit programs")
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
    WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEPATH=Z:${CMAKE_BINARY_DIR}/bin ${ZQ_WINE})
set(ZQ_MINGW_CROSS ON)
