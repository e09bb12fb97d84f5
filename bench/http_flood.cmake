# One local client flooding serve's HTTP door (idle event streams and
# request heads that never finish) while the health probe, a pairing offer,
# a new phone's pairing and an admitted phone are timed.
dz_add_bench(http_flood_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_flood_bench.cc
  LIBS dz_e2ee_probe_client dz_storage dz_test_http dz_test_support)
add_dependencies(http_flood_bench diverez)
target_compile_options(http_flood_bench PRIVATE -Wno-mismatched-new-delete)
