# Delay-load import libraries for the system DLLs that are not on the KnownDLLs list
# (winhttp.dll, bcrypt.dll, iphlpapi.dll): Windows looks for a DLL of the program's imports in
# the program's own folder before System32, so a DLL of that name planted beside tagmend.exe
# would run as the program before its first line. Linked through these libraries instead, the
# DLL is loaded when its first function is called, after main has restricted the search to
# System32 (platform::restrictLibrarySearch).
#
# tagmend_delay_load(TARGET DLL) links TARGET, and what links it, with a library that
# delay-loads DLL ("winhttp"): dlltool makes it from every function that the mingw-w64 import
# library of the same name lists.
function(tagmend_delay_load target dll)
  find_library(TAGMEND_IMPORT_${dll} NAMES lib${dll}.a REQUIRED)
  execute_process(COMMAND ${CMAKE_NM} -g --defined-only ${TAGMEND_IMPORT_${dll}}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "${CMAKE_NM} cannot list ${TAGMEND_IMPORT_${dll}}")
  endif()
  # A function's thunk is a text symbol of its own name; data has no thunk and cannot be
  # delay-loaded.
  string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z][A-Za-z0-9_]*" thunks "${symbols}")
  set(definitions "LIBRARY ${dll}.dll\nEXPORTS\n")
  foreach(thunk IN LISTS thunks)
    string(REGEX REPLACE "^[0-9a-f]+ T " "" name "${thunk}")
    string(APPEND definitions "${name}\n")
  endforeach()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/delay-load)
  file(WRITE ${dir}/${dll}.def.new "${definitions}")
  file(COPY_FILE ${dir}/${dll}.def.new ${dir}/${dll}.def ONLY_IF_DIFFERENT)
  set(library ${dir}/lib${dll}-delay.a)
  add_custom_command(OUTPUT ${library}
                     COMMAND ${CMAKE_DLLTOOL} --input-def ${dir}/${dll}.def --dllname ${dll}.dll
                             --output-delaylib ${library}
                     DEPENDS ${dir}/${dll}.def VERBATIM)
  add_custom_target(tagmend_delay_${dll} DEPENDS ${library})
  add_dependencies(${target} tagmend_delay_${dll})
  target_link_libraries(${target} PUBLIC ${library})
endfunction()
