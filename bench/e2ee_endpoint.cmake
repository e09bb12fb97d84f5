# The phone's local door of a running serve: heartbeat round trip against a
# bare WebSocket echo, resume admissions against the handshake and commit
# rates, and a thousand idle sessions.
dz_add_bench(e2ee_endpoint_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2ee_endpoint_bench.cc
  LIBS dz_e2ee_probe_client dz_storage dz_test_http dz_test_support)
add_dependencies(e2ee_endpoint_bench diverez)
target_compile_options(e2ee_endpoint_bench PRIVATE -Wno-mismatched-new-delete)
