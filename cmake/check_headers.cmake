# cmake -P: each public header, included alone as <statprobe/NAME.h>, compiles
# as strict C99 and as C++20 with every warning an error; together they
# declare exactly the calls of the version script (the one list of public
# calls), and two LINE_ flags combine without a warning in both languages
# (C++20 deprecates mixing two enumeration types).
# -DCC=... -DCXX=... -DINCLUDE=dir -DMAP=version-script -DWORK=dir
file(MAKE_DIRECTORY ${WORK})
file(GLOB headers RELATIVE ${INCLUDE}/statprobe ${INCLUDE}/statprobe/*.h)
file(STRINGS ${MAP} map_lines REGEX "^[ \t]*[a-z_][a-z0-9_]*;")
set(calls "")
foreach(line IN LISTS map_lines)
  string(REGEX REPLACE "[ \t;]" "" call "${line}")
  list(APPEND calls ${call})
endforeach()
if(NOT headers OR NOT calls)
  message(FATAL_ERROR "no headers in ${INCLUDE}/statprobe or no calls in ${MAP}")
endif()

set(sources "")
foreach(header IN LISTS headers)
  set(source ${WORK}/${header}.src)
  file(WRITE ${source} "#include <statprobe/${header}>\n")
  list(APPEND sources "${source}")
endforeach()
set(source ${WORK}/all_calls.src)
file(WRITE ${source} "")
foreach(header IN LISTS headers)
  file(APPEND ${source} "#include <statprobe/${header}>\n")
endforeach()
file(APPEND ${source} "int combined_flags(void);\n"
     "int combined_flags(void) { return LINE_SKIP_SPACE | LINE_CRLF_TO_LF; }\n"
     "typedef void (*any_call)(void);\n"
     "extern const any_call public_calls[];\n"
     "const any_call public_calls[] = {\n")
foreach(call IN LISTS calls)
  file(APPEND ${source} "    (any_call)&${call},\n")
endforeach()
file(APPEND ${source} "};\n")
list(APPEND sources "${source}")

set(failed "")
foreach(source IN LISTS sources)
  foreach(language c:-std=c99 c++:-std=c++20)
    string(REPLACE ":" ";" language ${language})
    list(GET language 0 lang)
    list(GET language 1 std)
    if(lang STREQUAL "c")
      set(compiler ${CC})
    else()
      set(compiler ${CXX})
    endif()
    execute_process(
      COMMAND ${compiler} -x ${lang} ${std} -Wall -Wextra -Werror -pedantic
              -I${INCLUDE} -fsyntax-only ${source}
      RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      get_filename_component(name ${source} NAME_WE)
      list(APPEND failed "${name} as ${lang} ${std}")
    endif()
  endforeach()
endforeach()
if(failed)
  list(JOIN failed "; " failed)
  message(FATAL_ERROR "does not compile cleanly: ${failed}")
endif()

# A call declared in a header but missing from the version script would be
# a public call that the shared library hides: GCC lists every function the
# headers declare (-aux-info), with the file that declares it.
execute_process(COMMAND ${CC} --version OUTPUT_VARIABLE cc_version)
if(cc_version MATCHES "Free Software Foundation")
  execute_process(
    COMMAND ${CC} -x c -std=c99 -I${INCLUDE} -fsyntax-only -aux-info ${WORK}/declared.txt
            ${WORK}/all_calls.src
    RESULT_VARIABLE result)
  file(STRINGS ${WORK}/declared.txt declarations REGEX "/statprobe/[a-z_]+\\.h:")
  set(declared "")
  foreach(line IN LISTS declarations)
    string(REGEX MATCH "([a-z_][a-z0-9_]*) \\(" name "${line}")
    list(APPEND declared ${CMAKE_MATCH_1})
  endforeach()
  list(SORT declared)
  set(listed ${calls})
  list(SORT listed)
  if(NOT result EQUAL 0 OR NOT declared STREQUAL listed)
    message(FATAL_ERROR "the headers declare '${declared}', the version script lists '${listed}'")
  endif()
endif()
message(STATUS "${headers} compile as C99 and C++20 and declare: ${calls}")
