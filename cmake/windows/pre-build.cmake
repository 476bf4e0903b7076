# Run by CPack between staging the installed files and making the Windows zip. CPack strips
# the staged tagmend.exe, which would take any signature off it: when scripts/package.sh
# names the stripped program it signed in TAGMEND_SIGNED_EXE, that file takes the staged
# one's place.
if(NOT CPACK_GENERATOR STREQUAL "ZIP" OR "$ENV{TAGMEND_SIGNED_EXE}" STREQUAL "")
  return()
endif()
file(GLOB_RECURSE staged ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/tagmend.exe)
list(LENGTH staged found)
if(NOT found EQUAL 1)
  message(FATAL_ERROR "no single staged tagmend.exe under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
file(COPY_FILE $ENV{TAGMEND_SIGNED_EXE} ${staged})
