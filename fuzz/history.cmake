# The Codex app-server's answers: a "thread/read" result read into one
# conversation page (checked against the page built from the tree) and a
# "thread/list" result read into the history list. Its seeds are whole
# threads (kilobytes each), so CI replays fewer mutations.
dz_add_fuzz(codex_history_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/codex_history_fuzz.cc LIBS dz_history RUNS 5000)
# The reader of one line of the Codex app-server's output ("id" and "error"
# built, "result" kept as checked text), held to the line built whole.
dz_add_fuzz(app_server_reply_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_server_reply_fuzz.cc LIBS dz_history)
