# Request round trip through the bridge client and a bridge process: the
# real tavrin-wsl-bridge when it is part of the build, else the tests' fake.
# DZ_BRIDGE_BENCH_PROGRAM overrides the program at run time.
if(TARGET tavrin-wsl-bridge)
  set(dz_bridge_bench_target tavrin-wsl-bridge)
elseif(TARGET fake_bridge)
  set(dz_bridge_bench_target fake_bridge)
endif()
if(dz_bridge_bench_target)
  dz_add_bench(bridge_client_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_client_bench.cc LIBS dz_wsl_bridge)
  target_compile_definitions(bridge_client_bench PRIVATE
    DZ_BRIDGE_BENCH_PROGRAM="$<TARGET_FILE:${dz_bridge_bench_target}>")
  target_compile_options(bridge_client_bench PRIVATE -Wno-mismatched-new-delete)
  add_dependencies(bridge_client_bench ${dz_bridge_bench_target})
endif()
