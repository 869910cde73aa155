add_compile_options(-Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor
                    -Wno-error=deprecated-declarations)

if(OSTRAL45_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_library(ostral_lsan_suppressions OBJECT ${CMAKE_CURRENT_LIST_DIR}/lsan_suppressions.cpp)
  link_libraries(ostral_lsan_suppressions)
endif()
if(OSTRAL45_TSAN)
  # The thread sanitizer's runtime cannot share a process with the address
  # sanitizer's; each needs a build of its own.
  if(OSTRAL45_SANITIZE)
    message(FATAL_ERROR "OSTRAL45_TSAN and OSTRAL45_SANITIZE exclude each other: use two build folders")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Compiled into every target made after this point, so that the agent,
  # the tests and every program they start need no TSAN_OPTIONS.
  add_library(ostral_tsan_suppressions OBJECT ${CMAKE_CURRENT_LIST_DIR}/tsan_suppressions.cpp)
  link_libraries(ostral_tsan_suppressions)
endif()
