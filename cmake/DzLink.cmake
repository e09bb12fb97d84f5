# How libraries and programs are put together. The test build links close
# to a hundred sanitizer binaries, so linking is a noticeable share of it.

# lld when the toolchain has it, gold otherwise: both link our sanitizer
# binaries several times faster than the default BFD linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld DZ_HAVE_LLD)
if(DZ_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
else()
  check_linker_flag(CXX -fuse-ld=gold DZ_HAVE_GOLD)
  if(DZ_HAVE_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
endif()

# The sanitizers keep a record per check, and GCC writes the records of every
# inline function a file instantiates outside that function's COMDAT group,
# so a linked program keeps every file's copy: a few hundred MB of pointers.
# In a position-independent program each of them is a dynamic relocation
# that the linker writes out and the loader applies at every start (about
# 0.2 s and 150 MB per process). Sanitizer builds are for testing only, so
# they link at fixed addresses and carry none.
if(DZ_SANITIZE)
  add_link_options(-no-pie)
endif()

# The test build writes some 130 sanitizer programs, most of which link the
# whole product: left as they were, they came to 10 GB, and a machine with
# less free disk than that failed the build in the linker (a bus error
# writing its output). Two things take the programs to under half of that:
#  - each function and object in a section of its own, and the linker
#    leaving out the sections no program reaches: a test links a library's
#    batch of files (see DZ_UNITY) for the few functions it calls, and
#    without this carries all of them;
#  - the debug information (line tables and the functions' long template
#    names) written compressed: the sanitizers' symbolizer reads it as it is.
# Neither costs build time (the linker writes less); release builds keep
# their defaults.
if(DZ_SANITIZE)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections -Wl,--compress-debug-sections=zlib)
endif()

# Static libraries as thin archives: they name their object files instead of
# holding a second copy of them (gigabytes in a sanitizer build).
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
