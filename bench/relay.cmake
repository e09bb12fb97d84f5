# The relay client against the test relay: round trip and 100 phones, each
# beside a bare desktop echo as the baseline; a heartbeat through serve's
# relay client beside the same through its local door.
dz_add_bench(relay_bench SOURCES relay_bench.cc
  LIBS dz_remote_relay dz_test_relay dz_e2ee_probe_client dz_storage dz_test_http dz_test_support)
add_dependencies(relay_bench diverez)
target_compile_options(relay_bench PRIVATE -Wno-mismatched-new-delete)
