# The local API over loopback (health probe, task list) beside a minimal
# Beast server with a constant answer, the ceiling of this stack here.
dz_add_bench(api_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_bench.cc LIBS dz_api SQLite::SQLite3)
