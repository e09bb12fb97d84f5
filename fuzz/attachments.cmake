# A phone's attachment: the announcement's name, size and digest, the
# chunks' base64url and the real store's writes, hashing and content check,
# and the commit's verification. Each input writes and renames files, so CI
# replays fewer mutations.
dz_add_fuzz(attachment_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/attachment_fuzz.cc LIBS dz_attachments dz_secure_channel RUNS 5000)
target_compile_options(attachment_fuzz PRIVATE -Wno-mismatched-new-delete)
