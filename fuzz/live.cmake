# The live mirror: a run of captured screens through a fresh hub, with a
# viewer that applies every snapshot and patch and must end up with the
# hub's screen. Each input makes a hub and its broadcast ring, so CI
# replays fewer mutations.
dz_add_fuzz(live_screen_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_screen_fuzz.cc LIBS dz_live RUNS 5000)
