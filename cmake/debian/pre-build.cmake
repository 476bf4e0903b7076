# Run by CPack between staging the installed files and making the package. For the Debian
# package it turns the staged documents into Debian's layout: the manual page and a
# changelog compressed with gzip -9n, and the machine-readable copyright file in place of
# the licence text, which Debian keeps in /usr/share/common-licenses/Apache-2.0.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(stage ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(docdir ${stage}/${CPACK_TAGMEND_DOCDIR})

find_program(GZIP_EXECUTABLE gzip REQUIRED)
function(compress file)
  execute_process(COMMAND ${GZIP_EXECUTABLE} -9nf ${file} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
endfunction()

compress(${stage}/${CPACK_TAGMEND_MANDIR}/man1/tagmend.1)

file(REMOVE ${docdir}/LICENSE)
set(TAGMEND_PACKAGE_MAINTAINER "${CPACK_DEBIAN_PACKAGE_MAINTAINER}")
set(TAGMEND_COPYRIGHT "${CPACK_TAGMEND_COPYRIGHT}")
configure_file(${CPACK_TAGMEND_DEBIAN_DIR}/copyright ${docdir}/copyright @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The date of the release is SOURCE_DATE_EPOCH when it is set.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${docdir}/changelog
     "tagmend (${CPACK_PACKAGE_VERSION}) stable; urgency=medium\n\n"
     "  * Release ${CPACK_PACKAGE_VERSION}.\n\n"
     " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}\n")
compress(${docdir}/changelog)
file(CHMOD ${docdir}/changelog.gz PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
