# cmake -DMODULE=<module> -DOUT=<response file> -P WindowModuleExports.cmake
#
# The window module calls the program's own code (the application handle, the page protocol, the
# log), which the program holds once: the module is linked without it and binds to the program's
# copy when it is loaded. This writes the linker arguments that make a program keep and export
# exactly the functions and objects of ours that the module leaves undefined, and nothing else, as
# arguments of the compiler driver that links it.
execute_process(COMMAND nm -D --undefined-only "${MODULE}" OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm could not read ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(names "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line MATCHES "^U ([^ @]+)$")
    set(name "${CMAKE_MATCH_1}")
    if(name MATCHES "quillmere")
      list(APPEND names "${name}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
set(list_file "${OUT}.dynamic-list")
set(dynamic_list "{\n")
set(arguments "-Wl,--dynamic-list=${list_file}\n")
foreach(name IN LISTS names)
  string(APPEND dynamic_list "  ${name};\n")
  string(APPEND arguments "-Wl,--undefined=${name}\n")
endforeach()
string(APPEND dynamic_list "};\n")
file(WRITE "${list_file}.new" "${dynamic_list}")
file(COPY_FILE "${list_file}.new" "${list_file}" ONLY_IF_DIFFERENT)
file(WRITE "${OUT}.new" "${arguments}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
