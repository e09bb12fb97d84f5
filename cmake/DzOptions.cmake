# Warning and sanitizer flags shared by every target of this repository.
add_library(dz_flags INTERFACE)
target_compile_options(dz_flags INTERFACE
  -Wall -Wextra -Wnon-virtual-dtor -Wswitch -Wno-missing-field-initializers
  # GCC 12 misreads the custom operator new/delete of Asio coroutine frames.
  -Wno-mismatched-new-delete)
if(DZ_WERROR)
  target_compile_options(dz_flags INTERFACE -Werror)
endif()
if(DZ_SANITIZE)
  set(dz_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${dz_san})
  # GCC 12 reports maybe-uninitialized false positives inside the standard
  # library (std::function, std::regex, std::variant) under sanitizers at -O1.
  add_compile_options(-Wno-maybe-uninitialized)
  add_link_options(${dz_san})
endif()
option(DZ_LIBFUZZER "Build the fuzz targets as libFuzzer binaries (clang only; see scripts/fuzz)" OFF)
if(DZ_LIBFUZZER)
  # Every library gets the fuzzer's coverage instrumentation, so the search
  # is guided by our code and not only by the entry point's own file. clang
  # 14 cannot build -fsanitize=function together with that coverage on our
  # coroutine files ("Cannot represent a difference across sections"), so
  # that one check is left out.
  set(dz_fuzz_san -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${dz_fuzz_san})
  add_link_options(-fsanitize=address,undefined)
endif()
