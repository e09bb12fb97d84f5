# Desktop side of the encrypted channel: handshake messages 1 and 3 and
# open_control_envelope, with fixed keys.
dz_add_fuzz(e2ee_desktop_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2ee_desktop_fuzz.cc LIBS dz_secure_channel)
