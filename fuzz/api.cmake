# The local API's request handling: the HTTP parser under the server's
# limits, the guards' header checks and the strict request body readers.
dz_add_fuzz(api_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_request_fuzz.cc LIBS dz_api)
