# Event-bus publish rate with idle and with actively receiving subscribers.
dz_add_bench(event_bus_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_bus_bench.cc LIBS dz_events)
target_compile_options(event_bus_bench PRIVATE -Wno-mismatched-new-delete)
