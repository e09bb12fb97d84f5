# serve under a relay's Open flood (the test relay opening and dropping
# 20,000 peers): an admitted phone's heartbeats, a new phone's pairing,
# serve's memory and CPU, beside the same with no flood.
dz_add_bench(relay_flood_bench SOURCES relay_flood_bench.cc
  LIBS dz_test_relay dz_e2ee_probe_client dz_storage dz_test_http dz_test_support)
add_dependencies(relay_flood_bench diverez)
target_compile_options(relay_flood_bench PRIVATE -Wno-mismatched-new-delete)
