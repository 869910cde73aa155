# The module kinds that have a library, read from their rows in
# modules/module_kinds.h (a `.fragment = "..."` line, then a `.file = "..."`
# line, in every row), so that the test libraries carry the names the loader
# looks for. Sets OSTRAL_MODULE_KINDS (the lower-case fragments) and
# OSTRAL_MODULE_FILE_<kind> (the file name without ".dll") in the caller.
function(ostral_read_module_kinds)
  set(registry ${PROJECT_SOURCE_DIR}/modules/module_kinds.h)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${registry})
  file(STRINGS ${registry} lines REGEX "^ +\\.(fragment|file) = ")
  set(kinds)
  foreach(line IN LISTS lines)
    if(line MATCHES "\\.fragment = \"([A-Za-z0-9]+)\"")
      string(TOLOWER ${CMAKE_MATCH_1} kind)
    elseif(line MATCHES "\\.file = \"([^\"]+)\\.dll\"")
      list(APPEND kinds ${kind})
      set(OSTRAL_MODULE_FILE_${kind} ${CMAKE_MATCH_1} PARENT_SCOPE)
    endif()
  endforeach()
  if(NOT kinds)
    message(FATAL_ERROR "no module kind with a library file in ${registry}")
  endif()
  set(OSTRAL_MODULE_KINDS ${kinds} PARENT_SCOPE)
endfunction()
