# A conversation page of a long Codex thread through the agent operation,
# beside the app-server exchange alone (the tests' app-server stand-in).
dz_add_bench(peer_agent_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_agent_bench.cc LIBS dz_e2ee_peer)
target_compile_options(peer_agent_bench PRIVATE -Wno-mismatched-new-delete)
if(TARGET fake_codex)
  add_dependencies(peer_agent_bench fake_codex)
endif()
