# Floods of one local process at the HTTP door of a running serve (idle
# event WebSockets, unfinished request heads): what the desktop's owner, an
# admitted phone and a new phone feel meanwhile, and the daemon's memory.
dz_add_bench(http_flood_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_flood_bench.cc
  LIBS dz_e2ee_probe_client dz_storage dz_test_http dz_test_support)
add_dependencies(http_flood_bench diverez)
target_compile_options(http_flood_bench PRIVATE -Wno-mismatched-new-delete)
