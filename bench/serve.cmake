dz_add_bench(serve_bench SOURCES serve_bench.cc LIBS dz_storage dz_test_support)
add_dependencies(serve_bench diverez)
