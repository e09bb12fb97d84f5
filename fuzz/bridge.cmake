# The bridge program's request reader: line framing, request lines and the
# engine's checks ahead of tmux.
dz_add_fuzz(bridge_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_request_fuzz.cc LIBS dz_bridge)
# The daemon's reader of the bridge's replies: line framing, the reader's
# gate (carriage return, UTF-8) and the strict reply reader.
dz_add_fuzz(bridge_reply_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_reply_fuzz.cc LIBS dz_wsl_bridge)
