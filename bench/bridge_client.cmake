# Request round trip through the bridge client and the real tavrin-wsl-bridge,
# beside a minimal echo child over the same kind of pipes. Both programs are
# found next to the benchmark's own executable (bin/).
if(TARGET tavrin-wsl-bridge)
  add_executable(bridge_echo_child ${CMAKE_CURRENT_LIST_DIR}/bridge_echo_child.cc)
  target_link_libraries(bridge_echo_child PRIVATE dz_flags)
  dz_add_bench(bridge_client_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_client_bench.cc LIBS dz_wsl_bridge)
  target_compile_options(bridge_client_bench PRIVATE -Wno-mismatched-new-delete)
  add_dependencies(bridge_client_bench tavrin-wsl-bridge bridge_echo_child)
endif()
