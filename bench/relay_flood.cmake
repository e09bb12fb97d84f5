# serve under floods through the relay it dials (Opens, silent phones,
# message 1s, Data poured at a relay that does not read): an admitted
# phone's heartbeats, new phones' pairing, memory and CPU, beside idle.
dz_add_bench(relay_flood_bench SOURCES relay_flood_bench.cc
  LIBS dz_test_relay dz_e2ee_probe_client dz_storage dz_test_http dz_test_support)
add_dependencies(relay_flood_bench diverez)
target_compile_options(relay_flood_bench PRIVATE -Wno-mismatched-new-delete)
