# Cross build of native Windows x86_64 console programs with Debian's mingw-w64 (the posix
# thread model, which std::thread needs).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAGMEND_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAGMEND_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAGMEND_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TAGMEND_MINGW_PREFIX}-windres)

# Libraries and headers come from the mingw-w64 tree and the prefixes named by
# CMAKE_PREFIX_PATH; programs run on the build machine come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TAGMEND_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A prefix of libraries built for Windows (libyaml, GoogleTest, nlohmann/json's own
# folder) is searched like the mingw-w64 tree itself.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAGMEND_WIN_DEPS)
if(TAGMEND_WIN_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TAGMEND_WIN_DEPS})
endif()

# Reproducible programs: no build path in the objects, and the PE header's time from
# SOURCE_DATE_EPOCH when it is set (the linker reads it). Address space layout randomisation
# with 64-bit entropy and data execution prevention are stated rather than left to the
# linker's defaults.
set(CMAKE_C_FLAGS_INIT "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.")
set(CMAKE_CXX_FLAGS_INIT "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat")
