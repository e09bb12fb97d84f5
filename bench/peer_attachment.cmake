# A 12 MiB attachment through a phone's session, beside the store's upload
# and commit and the bridge's staging of the same file.
dz_add_bench(peer_attachment_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_attachment_bench.cc
  LIBS dz_e2ee_peer dz_test_support)
target_compile_options(peer_attachment_bench PRIVATE -Wno-mismatched-new-delete)
if(TARGET tavrin-wsl-bridge)
  add_dependencies(peer_attachment_bench tavrin-wsl-bridge)
endif()
