# The live terminal hub's fan-out as viewers per session and sessions grow.
dz_add_bench(live_viewers_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_viewers_bench.cc LIBS dz_live)
target_compile_options(live_viewers_bench PRIVATE -Wno-mismatched-new-delete)
