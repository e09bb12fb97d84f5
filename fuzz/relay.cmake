# The relay link whole: the daemon's plain WebSocket link to a loopback
# relay that the fuzzer plays (handshake, then frames in writes of any
# size, with echo sessions behind the peer map), and the endpoint parser
# of the settings' URL. Each input connects a link of its own, so CI
# replays fewer mutations.
dz_add_fuzz(relay_socket_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_socket_fuzz.cc ${CMAKE_CURRENT_LIST_DIR}/echo_session.cc
  LIBS dz_remote_relay RUNS 3000)
target_compile_options(relay_socket_fuzz PRIVATE -Wno-mismatched-new-delete)
