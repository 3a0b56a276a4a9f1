# Run by CPack after staging the packages' files and before packing them:
# strips the ELF files as dh_strip does, the .comment and .note sections
# with the symbols, so the packages hold no compiler banners.
find_program(STRIP strip REQUIRED)
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(f IN LISTS files)
  if(IS_SYMLINK "${f}")
    continue()
  endif()
  file(READ "${f}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND ${STRIP} --remove-section=.comment --remove-section=.note "${f}"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
