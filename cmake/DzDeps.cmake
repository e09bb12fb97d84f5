# Third-party libraries, all from Debian 12 packages (see scripts/setup).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 CONFIG QUIET)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(GTest REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(benchmark QUIET)
# jemalloc (libjemalloc-dev): the daemon's allocator, which returns freed
# memory on its own threads (src/platform/heap_release.h).
find_library(DZ_JEMALLOC NAMES jemalloc REQUIRED)
