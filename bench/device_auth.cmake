# A phone's authorisation and heartbeat reply as the paired devices grow.
dz_add_bench(device_auth_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_auth_bench.cc LIBS dz_e2ee_peer)
target_compile_options(device_auth_bench PRIVATE -Wno-mismatched-new-delete)
