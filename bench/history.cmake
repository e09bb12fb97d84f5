dz_add_bench(history_bench SOURCES history_bench.cc LIBS dz_history)
