# Desktop side of the encrypted channel: handshake messages 1 and 3 and
# open_control_envelope, with fixed keys.
dz_add_fuzz(e2ee_desktop_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2ee_desktop_fuzz.cc LIBS dz_secure_channel)
# The relay link's receiving side: the frame decoder and the peer map fed
# a run of relay messages, with echo sessions behind it.
dz_add_fuzz(relay_link_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_link_fuzz.cc ${CMAKE_CURRENT_LIST_DIR}/echo_session.cc
  LIBS dz_remote_relay)
target_compile_options(relay_link_fuzz PRIVATE -Wno-mismatched-new-delete)
# A whole peer session as the local endpoint sees it (handshake, admission
# against real stores, then an approved phone's requests), over a transport
# that plays the phone, with the peer tests' holding bridge and the fake
# Codex app-server behind it. Each input is a whole session on fresh stores
# (several SQLite commits and bridge round trips; the replay's inputs share
# one bridge process), so CI replays few mutations of it.
dz_add_fuzz(e2ee_admission_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2ee_admission_fuzz.cc
  LIBS dz_e2ee_peer dz_wsl_runtime dz_history dz_attachments RUNS 300)
target_compile_options(e2ee_admission_fuzz PRIVATE -Wno-mismatched-new-delete)
target_compile_definitions(e2ee_admission_fuzz PRIVATE DZ_FUZZ_HOLDING_BRIDGE="$<TARGET_FILE:peer_holding_bridge>"
  DZ_FUZZ_FAKE_CODEX="$<TARGET_FILE:fake_codex>")
add_dependencies(e2ee_admission_fuzz peer_holding_bridge fake_codex)
# The phone endpoint's WebSocket reader: the local transport's accept and
# reads over a socket pair that the fuzzer plays, writes of any size. Each
# input makes a socket pair and a transport, so CI replays fewer mutations.
dz_add_fuzz(local_socket_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_socket_fuzz.cc LIBS dz_e2ee_peer RUNS 5000)
