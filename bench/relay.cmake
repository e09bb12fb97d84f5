# The relay client against the test relay: round trip and 100 phones, each
# beside a bare desktop echo as the baseline.
dz_add_bench(relay_bench SOURCES relay_bench.cc LIBS dz_remote_relay dz_test_relay)
target_compile_options(relay_bench PRIVATE -Wno-mismatched-new-delete)
