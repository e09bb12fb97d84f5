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

# Static libraries as thin archives: they name their object files instead of
# holding a second copy of them (gigabytes in a sanitizer build).
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
