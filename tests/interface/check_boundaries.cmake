# Every name listed in a subsystem's exports.txt is defined in a boundary
# file of that subsystem (kernel/<folder>/boundary.cpp or
# boundary_<topic>.cpp), and no exported definition lives anywhere else.
# Run with -DSOURCE_DIR=<tree>.
#
# Folders whose exported definitions are still being moved into boundary
# files; each leaves this list when its move is done.
set(moving)

set(bad 0)
file(GLOB lists RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/kernel/*/exports.txt)
foreach(list ${lists})
  get_filename_component(dir ${list} DIRECTORY)
  get_filename_component(folder ${dir} NAME)
  list(FIND moving ${folder} i)
  if(NOT i EQUAL -1)
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${list} names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
  file(GLOB sources ${SOURCE_DIR}/${dir}/*.cpp)
  set(defined "")
  foreach(src ${sources})
    get_filename_component(base ${src} NAME)
    file(READ ${src} text)
    # "DUNAX_API <return type> NAME(" at the start of a line: a definition
    # (declarations live in include/dunax/).
    string(REGEX MATCHALL "\nDUNAX_API [^(;{]*[ *]([A-Za-z_][A-Za-z0-9_]*)\\(" found "\n${text}")
    foreach(d ${found})
      string(REGEX REPLACE ".*[ *]([A-Za-z_][A-Za-z0-9_]*)\\($" "\\1" name "${d}")
      if(base MATCHES "^boundary(_[a-z0-9_]+)?\\.cpp$")
        list(APPEND defined ${name})
      else()
        message(SEND_ERROR "${dir}/${base}: defines ${name}; exported definitions belong in ${dir}/boundary*.cpp")
        set(bad 1)
      endif()
    endforeach()
  endforeach()
  foreach(n ${names})
    list(FIND defined ${n} i)
    if(i EQUAL -1)
      message(SEND_ERROR "${list}: ${n} is not defined in ${dir}/boundary*.cpp")
      set(bad 1)
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "exported definitions outside their boundary files")
endif()
