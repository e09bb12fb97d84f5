# One client flooding the phone's local door of a running serve (silent
# upgrades, one device's resumes, handshake message 1s) while an admitted
# phone, the health probe and a new phone are timed.
dz_add_bench(phone_flood_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/phone_flood_bench.cc
  LIBS dz_e2ee_probe_client dz_storage dz_test_http dz_test_support)
add_dependencies(phone_flood_bench diverez)
target_compile_options(phone_flood_bench PRIVATE -Wno-mismatched-new-delete)
