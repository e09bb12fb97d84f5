# The terminal doors of the local API beside what they wrap: a keystroke
# through POST /api/input to its echo on an SSE viewer against the hub's own
# keystroke-to-patch path, and GET /api/screen against the bridge's capture
# round trip alone; real bridge, tmux and a fake agent.
dz_add_bench(terminal_api_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/terminal_api_bench.cc
  LIBS dz_api_test_world dz_wsl_runtime dz_live_pumps dz_test_support)
target_compile_options(terminal_api_bench PRIVATE -Wno-mismatched-new-delete)
if(TARGET tavrin-wsl-bridge)
  add_dependencies(terminal_api_bench tavrin-wsl-bridge)
endif()
