# The live terminal mirror: patch size on a full screen, and send_text to
# patch latency through the real bridge and tmux.
dz_add_bench(live_bench SOURCES live_bench.cc
  LIBS dz_live dz_live_pumps dz_wsl_runtime dz_test_support)
target_compile_options(live_bench PRIVATE -Wno-mismatched-new-delete)
if(TARGET tavrin-wsl-bridge)
  add_dependencies(live_bench tavrin-wsl-bridge)
endif()
