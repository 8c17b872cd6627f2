# Run by cpack after it has built the packages (CPACK_POST_BUILD_SCRIPTS).
# CPack gives a package that holds a shared library a postinst and a postrm
# that run ldconfig, where Debian's libraries activate dpkg's ldconfig trigger
# instead and have no maintainer scripts: libkdr1 declares the trigger, so
# these two scripts go. They are checked to hold nothing but that call first.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  if(NOT name MATCHES "^libkdr1_")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  foreach(script postinst postrm)
    if(EXISTS ${tree}/DEBIAN/${script})
      file(READ ${tree}/DEBIAN/${script} text)
      string(REGEX REPLACE "[ \t\n]+" " " words "${text}")
      if(NOT words MATCHES "^#!/bin/sh set -e (if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then )?ldconfig (fi )?$")
        message(FATAL_ERROR "${name}: ${script} does more than run ldconfig:\n${text}")
      endif()
      file(REMOVE ${tree}/DEBIAN/${script})
    endif()
  endforeach()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
