# Giving a flood's memory back: glibc's trim on a loop and off it, jemalloc
# and mimalloc, each in a child process; the loops' longest stall and the
# memory left.
dz_add_bench(heap_return_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/heap_return_bench.cc LIBS)
