# Structured logging: the cost of a suppressed event and of a written one.
dz_add_bench(log_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_bench.cc LIBS dz_platform)
