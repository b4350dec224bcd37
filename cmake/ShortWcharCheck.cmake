# The user-mode deliverables compiled once more with a 16-bit wchar_t, as on the platform they are for (WCHAR
# and wchar_t are 16 bits there; the stand-in's are 32), so code that assumes the wider character fails to
# build here. Objects only: the C library on this machine is built for a 32-bit wchar_t, so nothing compiled
# this way is linked or run. Not part of the default build: `cmake --build <tree> --target short_wchar_check`.
function(kelo_add_short_wchar_check check)
  add_custom_target(${check})
  foreach(objects IN LISTS ARGN)
    get_target_property(sources ${objects} SOURCES)
    get_target_property(directory ${objects} SOURCE_DIR)
    get_target_property(libraries ${objects} LINK_LIBRARIES)
    set(checked)
    foreach(source IN LISTS sources)
      # Generated sources (the embedded tables: bytes only) belong to their own directory's build.
      get_source_file_property(generated ${source} TARGET_DIRECTORY ${objects} GENERATED)
      if(NOT generated)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${directory})
        list(APPEND checked ${source})
      endif()
    endforeach()
    add_library(${objects}_short_wchar OBJECT EXCLUDE_FROM_ALL ${checked})
    target_include_directories(${objects}_short_wchar PRIVATE ${directory})
    target_link_libraries(${objects}_short_wchar PRIVATE ${libraries})
    target_compile_options(${objects}_short_wchar PRIVATE -fshort-wchar)
    add_dependencies(${check} ${objects}_short_wchar)
  endforeach()
endfunction()
