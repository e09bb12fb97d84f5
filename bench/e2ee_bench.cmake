# The encrypted channel's hot paths: complete handshakes (with the X25519
# floor beside them) and envelope seal+open throughput.
dz_add_bench(noise_handshake_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/noise_handshake_bench.cc LIBS dz_secure_channel)
dz_add_bench(e2ee_envelope_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2ee_envelope_bench.cc LIBS dz_secure_channel)
