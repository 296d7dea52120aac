# Unity builds: our units share most of their headers (fmt, the foundation, protobuf, GoogleTest),
# and at -O2 -g every unit parses them and optimises their inline code again. Compiling a target's
# sources in batches does that once per batch and halves the compile time of a clean build.
#
# Sources of one batch share a scope: two files of a target that define the same name in an
# anonymous namespace cannot share one. Such a file is listed with vn_unity_apart() in its folder's
# CMakeLists.txt and compiled on its own. -DVN_UNITY=OFF builds every unit alone (quicker rebuilds
# while editing one file).
option(VN_UNITY "Compile each target's sources in batches" ON)
if(VN_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
endif()

# vn_unity_apart(<files...>): files (relative to the current folder) compiled outside the batches.
function(vn_unity_apart)
  foreach(f IN LISTS ARGN)
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()
