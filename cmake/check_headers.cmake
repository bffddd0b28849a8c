# cmake -P: each public header, included alone as <statprobe/NAME.h>, compiles
# as strict C99 and as C++20 with every warning an error, and two LINE_
# flags combine without a warning in both (C++20 deprecates mixing two
# enumeration types).  -DCC=... -DCXX=... -DINCLUDE=dir -DWORK=dir
set(languages c:-std=c99 c++:-std=c++20)
file(MAKE_DIRECTORY ${WORK})
set(failed "")
foreach(name line_input inet_address status_query spawn_pipe)
  foreach(language IN LISTS languages)
    string(REPLACE ":" ";" language ${language})
    list(GET language 0 lang)
    list(GET language 1 std)
    set(source ${WORK}/${name}.${lang}.src)
    file(WRITE ${source} "#include <statprobe/${name}.h>\n")
    if(name STREQUAL "line_input")
      file(APPEND ${source} "int combined_flags(void);\n"
           "int combined_flags(void) { return LINE_SKIP_SPACE | LINE_CRLF_TO_LF; }\n")
    endif()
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
      list(APPEND failed "<statprobe/${name}.h> as ${lang} ${std}")
    endif()
  endforeach()
endforeach()
if(failed)
  list(JOIN failed "; " failed)
  message(FATAL_ERROR "does not compile cleanly: ${failed}")
endif()
