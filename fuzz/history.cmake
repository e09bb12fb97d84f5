# The Codex app-server's answers: a "thread/read" result read into one
# conversation page (checked against the page built from the tree) and a
# "thread/list" result read into the history list. Its seeds are whole
# threads (kilobytes each), so CI replays fewer mutations.
dz_add_fuzz(codex_history_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/codex_history_fuzz.cc LIBS dz_history RUNS 5000)
