# libtest_version_script(<output> <header>...): writes the version script of
# libtest.so.1. The library exports, under the version node LIBTEST_1, the
# names that the public headers declare and nothing else; the list follows the
# headers, and editing one runs the configuration again.
function(libtest_version_script output)
  set(names)
  foreach(header ${ARGN})
    file(READ ${header} text)
    # Comments name things that are not symbols.
    string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
    string(REGEX REPLACE "//[^\n]*" " " text "${text}")
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" words "${text}")
    list(APPEND names ${words})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(script "/* Written by the build from the public headers: do not edit. */\nLIBTEST_1 {\n\tglobal:\n")
  foreach(name ${names})
    string(APPEND script "\t\t${name};\n")
  endforeach()
  string(APPEND script "\tlocal: *;\n};\n")
  file(WRITE ${output}.tmp "${script}")
  configure_file(${output}.tmp ${output} COPYONLY)
endfunction()
