# libtest_add_diagnostic(<name>
#                        SOURCES <source>...
#                        MSG <name>.msg
#                        [TRANSLATIONS <name>.<LANG>.msg...]
#                        [OPTION_FILES <file>.tvopt...])
#
# Builds the test program <name> from its sources, linked with the static
# libtest, and makes everything the suite needs to run it:
#   - kivmsgc checks <name>.msg and its translations (duplicate numbers,
#     malformed lines, %n, translations whose conversions take other argument
#     types by position) and fails the build with the file and line;
#   - it writes <name>_msg.h, which the sources include: a constant per
#     message and KIV_REPORT, whose arguments the compiler checks;
#   - the system's gencat compiles <name>.cat, and each translation into
#     locale/<LANG>/LC_MESSAGES/<name>.cat, whenever a message file changes.
# The build tree holds a runnable copy under suite/ (kiv/bin/<name>,
# locale/C/LC_MESSAGES/<name>.msg and .cat); `cmake --install` with the suite's
# folder as prefix puts the program into kiv/bin, the option files into
# kiv/options and the message files and catalogues under locale/.
if(COMMAND libtest_add_diagnostic)
  return()
endif()

find_program(LIBTEST_GENCAT gencat)
if(NOT LIBTEST_GENCAT)
  message(FATAL_ERROR "libtest: the system's gencat (from the C library) is needed to compile catalogues")
endif()

function(libtest_add_diagnostic name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "MSG" "SOURCES;TRANSLATIONS;OPTION_FILES")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "libtest_add_diagnostic(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_SOURCES OR NOT ARG_MSG)
    message(FATAL_ERROR "libtest_add_diagnostic(${name}): SOURCES and MSG are needed")
  endif()
  get_filename_component(msg "${ARG_MSG}" ABSOLUTE)
  get_filename_component(msg_file "${msg}" NAME)
  if(NOT msg_file STREQUAL "${name}.msg")
    message(FATAL_ERROR "libtest_add_diagnostic(${name}): the message file is named ${name}.msg (the library looks for it under the program's name), not ${msg_file}")
  endif()

  set(suite ${CMAKE_BINARY_DIR}/suite)
  set(locale ${suite}/locale/C/LC_MESSAGES)
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_messages)
  set(header ${gen_dir}/${name}_msg.h)
  set(kivmsgc $<TARGET_FILE:libtest::kivmsgc>)
  if(TARGET kivmsgc)
    set(kivmsgc $<TARGET_FILE:kivmsgc>)
  endif()

  set(translations)
  set(outputs ${locale}/${name}.msg ${locale}/${name}.cat)
  set(translation_commands)
  set(languages)
  foreach(t ${ARG_TRANSLATIONS})
    get_filename_component(t "${t}" ABSOLUTE)
    get_filename_component(t_file "${t}" NAME)
    if(NOT t_file MATCHES "^${name}\\.([A-Za-z0-9_@-]+)\\.msg$")
      message(FATAL_ERROR "libtest_add_diagnostic(${name}): a translation is named ${name}.<LANG>.msg, not ${t_file}")
    endif()
    set(lang ${CMAKE_MATCH_1})
    set(t_cat ${suite}/locale/${lang}/LC_MESSAGES/${name}.cat)
    list(APPEND translations ${t})
    list(APPEND outputs ${t_cat})
    list(APPEND translation_commands
      COMMAND ${CMAKE_COMMAND} -E make_directory ${suite}/locale/${lang}/LC_MESSAGES
      COMMAND ${CMAKE_COMMAND} -E remove -f ${t_cat}
      COMMAND ${LIBTEST_GENCAT} ${t_cat} ${t})
    install(FILES ${t_cat} DESTINATION locale/${lang}/LC_MESSAGES)
  endforeach()

  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_dir}
    COMMAND ${kivmsgc} header ${msg} ${header} ${translations}
    DEPENDS ${msg} ${translations} ${kivmsgc}
    COMMENT "Checking ${name}.msg and writing ${name}_msg.h"
    VERBATIM)
  # gencat merges into a catalogue that exists: the old one goes first, so
  # that a message taken out of the file does not live on.
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${locale}
    COMMAND ${CMAKE_COMMAND} -E copy ${msg} ${locale}/${name}.msg
    COMMAND ${CMAKE_COMMAND} -E remove -f ${locale}/${name}.cat
    COMMAND ${LIBTEST_GENCAT} ${locale}/${name}.cat ${msg}
    ${translation_commands}
    DEPENDS ${msg} ${translations} ${header}
    COMMENT "Compiling the catalogues of ${name}"
    VERBATIM)
  add_custom_target(${name}_catalogues ALL DEPENDS ${outputs})

  add_executable(${name} ${ARG_SOURCES} ${header})
  target_include_directories(${name} PRIVATE ${gen_dir})
  if(TARGET libtest)
    target_link_libraries(${name} PRIVATE libtest)
  else()
    target_link_libraries(${name} PRIVATE libtest::libtest)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${suite}/kiv/bin)
  add_dependencies(${name} ${name}_catalogues)

  install(TARGETS ${name} RUNTIME DESTINATION kiv/bin)
  install(FILES ${locale}/${name}.msg ${locale}/${name}.cat DESTINATION locale/C/LC_MESSAGES)
  foreach(o ${ARG_OPTION_FILES})
    get_filename_component(o "${o}" ABSOLUTE)
    get_filename_component(o_file "${o}" NAME)
    configure_file(${o} ${suite}/kiv/options/${o_file} COPYONLY)
    install(FILES ${o} DESTINATION kiv/options)
  endforeach()
endfunction()
