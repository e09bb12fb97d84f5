# The bridge program's request reader: line framing, request lines and the
# engine's checks ahead of tmux.
dz_add_fuzz(bridge_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_request_fuzz.cc LIBS dz_bridge)
