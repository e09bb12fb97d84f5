# The local API's request handling: the HTTP parser under the server's
# limits, the guards' header checks and the strict request body readers.
dz_add_fuzz(api_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_request_fuzz.cc LIBS dz_api)
# The local API's service: guards, routing, WebSocket upgrade checks, query
# strings and every route's body reader and handler over fresh real stores.
# Each input opens its own stores (SQLite), so CI replays fewer mutations.
dz_add_fuzz(api_service_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_service_fuzz.cc LIBS dz_api dz_wsl_runtime RUNS 3000)
target_compile_options(api_service_fuzz PRIVATE -Wno-mismatched-new-delete)
# The local API's HTTP server: its read loop over a real loopback
# connection that the fuzzer plays, writes of any size, behind a service
# with one path per way a request can go. Each input binds, serves and
# drains a server of its own, so CI replays fewer mutations.
dz_add_fuzz(http_server_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_server_fuzz.cc LIBS dz_api_http RUNS 3000)
