# The control vocabulary: task snapshot budget and message data reading.
dz_add_bench(control_messages_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_messages_bench.cc LIBS dz_control)
