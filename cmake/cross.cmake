# Builds for another Debian architecture on a multiarch host, with Debian's
# cross compiler and the libraries installed for that architecture
# (scripts/install-deps --cross ARCH):
#
#   ZELVO_CROSS_TRIPLET=aarch64-linux-gnu cmake -DCMAKE_TOOLCHAIN_FILE=cmake/cross.cmake ...
#
# The triplet comes from the environment, which CMake's own trial builds
# see too.
set(triplet $ENV{ZELVO_CROSS_TRIPLET})
if(NOT triplet)
  message(FATAL_ERROR "cross.cmake: set ZELVO_CROSS_TRIPLET (aarch64-linux-gnu, arm-linux-gnueabihf)")
endif()
string(REGEX MATCH "^[^-]+" processor "${triplet}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${processor})
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})
# Only the target's packages: the host's libraries and .pc files never.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${triplet}/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# 32-bit ARM's g++ notes, at every std::vector iterator passed by value,
# that GCC 7.1 changed how such arguments are passed: nothing links with
# code that old here.
if(processor STREQUAL "arm")
  set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
endif()
