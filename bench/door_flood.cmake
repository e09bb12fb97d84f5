# serve's HTTP door under thousands of unfinished connections of one kind
# (one byte, a head cut short, a body that never comes, nothing), under a
# small descriptor limit, and beside a slow upload: the health probe, new
# phones on serve's port and through the relay, an admitted phone, memory
# and descriptors, beside idle.
dz_add_bench(door_flood_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/door_flood_bench.cc
  LIBS dz_test_relay dz_e2ee_probe_client dz_storage dz_test_http dz_test_support)
add_dependencies(door_flood_bench diverez)
target_compile_options(door_flood_bench PRIVATE -Wno-mismatched-new-delete)
