# Warning and sanitizer flags shared by every target of this repository.
add_library(dz_flags INTERFACE)
target_compile_options(dz_flags INTERFACE
  -Wall -Wextra -Wnon-virtual-dtor -Wswitch -Wno-missing-field-initializers
  # GCC 12 misreads the custom operator new/delete of Asio coroutine frames.
  -Wno-mismatched-new-delete)
# Each product library compiles its sources in batches (a unity build). At
# -O0 most of a file's time is generating code for the templates it
# instantiates, and the files of one library instantiate mostly the same ones
# (Asio's coroutine machinery, Result, the JSON and control types): a batch
# generates each once. Eight files a batch keep enough batches to fill two
# cores and an edit's rebuild short. A name in an unnamed namespace is
# therefore unique within its library, not only within its file. GCC takes the
# files a batch includes for headers, and so warns about every coroutine
# frame that holds a type of a file's unnamed namespace: without a header
# that could be included twice, the warning has nothing to find.
# (Clang has no such warning.)
option(DZ_UNITY "Compile each product library's sources in batches (unity build)" ON)
if(DZ_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(dz_flags INTERFACE -Wno-subobject-linkage)
endif()
if(DZ_WERROR)
  target_compile_options(dz_flags INTERFACE -Werror)
endif()
if(DZ_SANITIZE)
  # UndefinedBehaviorSanitizer without three of its checks, which instrument
  # nearly every member access and call of our template- and coroutine-heavy
  # code: together about 40 % of the build's compile time (measured on two
  # cores), and most of the check records every linked program carries.
  #  - null: a null dereference faults at once, and AddressSanitizer reports
  #    it with its stack;
  #  - alignment: x86-64 does not fault on it, and wire bytes are read with
  #    memcpy or as byte spans, never through a cast pointer;
  #  - vptr: what it finds in practice is a call through a destroyed object,
  #    which AddressSanitizer reports as a use after free once the memory is
  #    really freed (see below: sanitizer builds free it).
  # Overflow, shift, bounds, enum, bool, return and the other checks stay.
  set(dz_san -fsanitize=address,undefined -fno-sanitize=null,alignment,vptr -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_compile_options(${dz_san})
  # GCC 12 reports maybe-uninitialized false positives inside the standard
  # library (std::function, std::regex, std::variant) under sanitizers at -O1.
  add_compile_options(-Wno-maybe-uninitialized)
  add_link_options(${dz_san})
endif()
# ThreadSanitizer, for the tests of the code shared between loops (the HTTP
# door, the relay link, the runtime): see scripts/tsan. It cannot be combined
# with AddressSanitizer, so it is a build of its own.
option(DZ_TSAN "Build with ThreadSanitizer (a build of its own; see scripts/tsan)" OFF)
if(DZ_TSAN AND (DZ_SANITIZE OR DZ_LIBFUZZER))
  message(FATAL_ERROR "DZ_TSAN builds alone: turn DZ_SANITIZE and DZ_LIBFUZZER off")
endif()
if(DZ_TSAN)
  set(dz_tsan -fsanitize=thread -fno-omit-frame-pointer)
  # Recycled handler and coroutine-frame memory would carry its last
  # owner's accesses into its next use, where ThreadSanitizer cannot see the
  # hand-over through Asio's per-thread caches.
  add_compile_definitions(BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING)
  add_compile_options(${dz_tsan})
  # GCC warns wherever std::atomic_thread_fence is used, which
  # ThreadSanitizer does not model. Asio's handler fences
  # (detail/std_fenced_block.hpp) are among them and order nothing its
  # scheduler's and strands' locks do not order already. (The event bus's
  # wake requests rest on a fence pair; its tests are not in scripts/tsan.)
  add_compile_options(-Wno-tsan -Wno-maybe-uninitialized)
  add_link_options(${dz_tsan})
endif()
option(DZ_LIBFUZZER "Build the fuzz targets as libFuzzer binaries (clang only; see scripts/fuzz)" OFF)
if(DZ_LIBFUZZER)
  # Every library gets the fuzzer's coverage instrumentation, so the search
  # is guided by our code and not only by the entry point's own file.
  set(dz_fuzz_san -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_compile_options(${dz_fuzz_san})
  add_link_options(-fsanitize=address,undefined)
endif()
# Asio keeps the memory of finished handlers, coroutine frames and
# cancellation slots for reuse, and a handler run after its owner is gone
# then reads memory that is still Asio's, which AddressSanitizer cannot
# see. Every AddressSanitizer build (the test build and the fuzzers alike,
# whose socket targets exist to find exactly that) turns the reuse off, so
# each block goes back to the allocator it watches.
if(DZ_SANITIZE OR DZ_LIBFUZZER)
  add_compile_definitions(BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING)
endif()

# clang 14 cannot build -fsanitize=function together with the fuzzer's
# coverage on a file that defines coroutines ("Cannot represent a difference
# across sections"), so those files, and only those, go without that check.
# Called once every target exists.
function(dz_fuzz_exempt_coroutine_files)
  if(NOT DZ_LIBFUZZER)
    return()
  endif()
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      foreach(source ${sources})
        if(NOT IS_ABSOLUTE ${source})
          set(source ${source_dir}/${source})
        endif()
        if(NOT source MATCHES "\\.(cc|cpp)$" OR NOT EXISTS ${source})
          continue()
        endif()
        file(STRINGS ${source} coroutine_lines REGEX "co_await|co_return|co_yield|co_spawn|asio/impl/src\\.hpp")
        if(coroutine_lines)
          set_source_files_properties(${source} TARGET_DIRECTORY ${target}
            PROPERTIES COMPILE_OPTIONS -fno-sanitize=function)
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()
