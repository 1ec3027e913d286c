# Our own targets build with warnings on; third-party code keeps its own flags.
# GCC 12 reports Asio's own coroutine frame allocation (aligned_alloc, freed by its matching
# operator delete) as a mismatched new/delete pair once the library's calls are inlined: a
# false positive, silenced for every target rather than file by file. In a unity batch GCC
# takes every file after the first for a header, and warns that a coroutine frame or class
# there holds a type from an anonymous namespace: true of no file compiled alone.
function(sorvanel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion
                                           $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
                                           $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
