# The stores on a real file with the production pragmas, beside a bare
# single-row BEGIN IMMEDIATE ... COMMIT on the same file (the sync floor).
dz_add_bench(storage_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_bench.cc LIBS dz_storage SQLite::SQLite3)
target_compile_options(storage_bench PRIVATE -Wno-mismatched-new-delete)
