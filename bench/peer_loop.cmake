# Heartbeat round trips through one peer session's loop, beside the sealing,
# opening and authorisation they cannot avoid.
dz_add_bench(peer_loop_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_loop_bench.cc LIBS dz_e2ee_peer)
target_compile_options(peer_loop_bench PRIVATE -Wno-mismatched-new-delete)
