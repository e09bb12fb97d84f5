# The bridge program over real tmux: change-detection latency and the cost
# of an idle watched session.
if(TARGET dz_bridge_harness)
  dz_add_bench(bridge_change_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_change_bench.cc LIBS dz_bridge_harness)
  add_dependencies(bridge_change_bench tavrin-wsl-bridge)
endif()
