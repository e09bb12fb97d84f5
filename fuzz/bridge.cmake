# The bridge program's request reader: line framing, request lines and the
# engine's checks ahead of tmux.
dz_add_fuzz(bridge_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_request_fuzz.cc LIBS dz_bridge)
# The daemon's reader of the bridge's replies: line framing, the reader's
# gate (carriage return, UTF-8) and the strict reply reader.
dz_add_fuzz(bridge_reply_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_reply_fuzz.cc LIBS dz_wsl_bridge)
# The bridge program's readers of tmux's output and of /proc, its
# attachment staging and prompt delivery: request lines through the engine
# and back through the daemon's reply reader, with a scripted tmux and an
# agent process named by the input. Each input runs several short tmux
# processes and a fork, so CI replays fewer mutations.
add_executable(fuzz_fake_tmux ${CMAKE_CURRENT_LIST_DIR}/fake_tmux.cc)
target_link_libraries(fuzz_fake_tmux PRIVATE dz_flags)
dz_add_fuzz(bridge_engine_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_engine_fuzz.cc LIBS dz_bridge RUNS 300)
target_compile_definitions(bridge_engine_fuzz PRIVATE DZ_FUZZ_FAKE_TMUX="$<TARGET_FILE:fuzz_fake_tmux>")
add_dependencies(bridge_engine_fuzz fuzz_fake_tmux)
