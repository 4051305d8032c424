# Cross-build for Windows x86-64 with Debian's mingw-w64:
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QM_MINGW_TRIPLE x86_64-w64-mingw32)
# The POSIX-threads variant: with the win32-threads one Asio's internal timer
# thread cannot start (std::thread is missing), so the first timer wait aborts.
set(CMAKE_C_COMPILER ${QM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QM_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib from libz-mingw-w64-dev, linked statically like everything else.
set(ZLIB_USE_STATIC_LIBS ON)

# The linker is lld. Debian builds these compilers to run GNU ld, whose
# --gc-sections keeps every function that has unwind information: its script
# keeps all of .pdata, and each entry there refers to its function. lld ties
# a function's .pdata and .xdata to the function and drops them together. The
# compilers run collect2 from a -B folder first: a stand-in there runs lld.
find_program(QM_LLD ld.lld REQUIRED)
set(QM_MINGW_LINKER ${CMAKE_BINARY_DIR}/mingw-shim/linker)
if(NOT EXISTS ${QM_MINGW_LINKER}/collect2)
  file(MAKE_DIRECTORY ${QM_MINGW_LINKER})
  file(WRITE ${QM_MINGW_LINKER}/collect2 "#!/bin/sh\nexec ${QM_LLD} \"$@\"\n")
  file(CHMOD ${QM_MINGW_LINKER}/collect2 PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
# One self-contained .exe: no libstdc++, libgcc or winpthread DLLs to ship.
# Without GNU ld's plugin for GCC's LTO (which lld cannot read), the stand-in
# is given the linker's arguments and nothing else.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -B${QM_MINGW_LINKER}/ -fno-use-linker-plugin")

# Asio is header-only and portable, but the Debian copy lives in /usr/include,
# which must not be searched by the mingw compiler. A private folder that links
# to just the Asio headers stands in for it; -isystem keeps its warnings quiet.
set(QM_ASIO_INCLUDE /usr/include CACHE PATH "Folder holding asio.hpp and asio/ (libasio-dev)")
set(QM_MINGW_SHIM ${CMAKE_BINARY_DIR}/mingw-shim/include)
if(NOT EXISTS ${QM_MINGW_SHIM}/asio.hpp)
  if(NOT EXISTS ${QM_ASIO_INCLUDE}/asio.hpp)
    message(FATAL_ERROR "Asio headers not found in ${QM_ASIO_INCLUDE} (install libasio-dev)")
  endif()
  file(MAKE_DIRECTORY ${QM_MINGW_SHIM})
  file(CREATE_LINK ${QM_ASIO_INCLUDE}/asio.hpp ${QM_MINGW_SHIM}/asio.hpp SYMBOLIC)
  file(CREATE_LINK ${QM_ASIO_INCLUDE}/asio ${QM_MINGW_SHIM}/asio SYMBOLIC)
endif()
set(CMAKE_CXX_FLAGS_INIT "-isystem ${QM_MINGW_SHIM}")
