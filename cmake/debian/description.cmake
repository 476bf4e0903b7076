# Read by CPack before it makes a package (CPACK_PROJECT_CONFIG_FILE). The Debian package's
# description names the number of tools the tool server offers, asked of the program built:
# the catalogue is the one place that knows it.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(requests ${CPACK_PACKAGE_DIRECTORY}/tools-list.jsonl)
file(WRITE ${requests}
     "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-11-25\"}}\n"
     "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
     "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n")
# No home and no state of the person packaging: the program reads nothing of theirs.
set(home ${CPACK_PACKAGE_DIRECTORY}/tools-list-home)
file(MAKE_DIRECTORY ${home})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env HOME=${home} XDG_STATE_HOME=${home}/state
          XDG_CONFIG_HOME=${home}/config --unset=TAGMEND_API_KEY --unset=TAGMEND_API_URL
          ${CPACK_TAGMEND_PROGRAM} --key catalogue mcp-serve
  INPUT_FILE ${requests}
  OUTPUT_VARIABLE replies
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "tagmend mcp-serve did not list its tools: ${failed}")
endif()
string(REGEX MATCH "[^\n]*\"id\":2[^\n]*" listing "${replies}")
string(JSON count ERROR_VARIABLE bad LENGTH "${listing}" result tools)
if(bad)
  message(FATAL_ERROR "tagmend mcp-serve listed no tools: ${bad}")
endif()
set(words one two three four five six seven eight nine ten eleven twelve)
if(count GREATER 0 AND count LESS_EQUAL 12)
  math(EXPR at "${count} - 1")
  list(GET words ${at} count)
endif()
string(REPLACE "@TOOL_COUNT@" "${count}" CPACK_DEBIAN_PACKAGE_DESCRIPTION
               "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
file(REMOVE_RECURSE ${home} ${requests})
