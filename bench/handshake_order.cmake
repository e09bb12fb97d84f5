# The order a spent handshake budget serves waiting message 1s in, newest
# first against arrival order, on the local API's phone door in process
# under a flood of message 1s, while new phones pair.
dz_add_bench(handshake_order_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/handshake_order_bench.cc
  LIBS dz_api_test_world dz_e2ee_probe_client dz_test_support)
target_compile_options(handshake_order_bench PRIVATE -Wno-mismatched-new-delete)
