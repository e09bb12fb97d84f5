# One event fanned out to 64 event-WebSocket clients beside the same fan-out
# through the event bus alone.
dz_add_bench(event_stream_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_stream_bench.cc LIBS dz_api)
target_compile_options(event_stream_bench PRIVATE -Wno-mismatched-new-delete)
