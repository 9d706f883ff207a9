# Every dependency is a Debian package; scripts/install-deps installs them.
find_package(Threads REQUIRED)
# The oldest versions are Debian 11's, where a release is built.
find_package(CURL 7.74 REQUIRED)
find_package(nlohmann_json 3.9 REQUIRED CONFIG)
find_package(pugixml 1.11 REQUIRED CONFIG)
find_package(fmt 7 REQUIRED CONFIG)
# Debian 11 and 12 ship different shared {fmt} libraries (7 and 9): a
# release compiles it in, so that one binary runs on both.
option(ZELVO_FMT_HEADER_ONLY "Compile {fmt} into the agent instead of linking libfmt" OFF)
if(ZELVO_FMT_HEADER_ONLY)
  set(ZELVO_FMT fmt::fmt-header-only)
else()
  set(ZELVO_FMT fmt::fmt)
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium>=1.0.18)

# cctz ships neither a CMake config nor a .pc file.
find_path(CCTZ_INCLUDE_DIR cctz/time_zone.h REQUIRED)
# A cross build may have only the runtime library (libcctz-dev is for one
# architecture at a time), whose file name carries its version.
find_library(CCTZ_LIBRARY NAMES cctz libcctz.so.2 REQUIRED)
add_library(cctz::cctz UNKNOWN IMPORTED)
set_target_properties(cctz::cctz PROPERTIES IMPORTED_LOCATION "${CCTZ_LIBRARY}"
                      INTERFACE_INCLUDE_DIRECTORIES "${CCTZ_INCLUDE_DIR}")

# Tests, benchmarks and fuzz targets only (bench/ finds Google Benchmark).
if(ZELVO_BUILD_TESTS)
  find_package(GTest 1.12 REQUIRED CONFIG)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib>=0.11)
endif()
