# Every name listed in a subsystem's exports.txt is defined in a boundary
# file of that subsystem (kernel/<folder>/boundary.cpp or
# boundary_<topic>.cpp), no exported definition lives anywhere else, every
# one of them is noexcept (but DUNAX_THR_EXIT_THREAD, which ends its thread
# by unwinding), and
# no other library file calls an exported function (internal code calls the
# internal functions the boundary files call). Run with -DSOURCE_DIR=<tree>.
#
# Folders whose exported definitions are still being moved into boundary
# files; each leaves this list when its move is done.
set(moving)

set(bad 0)
set(all_exports "")
file(GLOB lists RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/kernel/*/exports.txt)
foreach(list ${lists})
  get_filename_component(dir ${list} DIRECTORY)
  get_filename_component(folder ${dir} NAME)
  list(FIND moving ${folder} i)
  if(NOT i EQUAL -1)
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${list} names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
  list(APPEND all_exports ${names})
  file(GLOB sources ${SOURCE_DIR}/${dir}/*.cpp)
  set(defined "")
  foreach(src ${sources})
    get_filename_component(base ${src} NAME)
    file(READ ${src} text)
    # "DUNAX_API <return type> NAME(" at the start of a line: a definition
    # (declarations live in include/dunax/).
    string(REGEX MATCHALL "\nDUNAX_API [^(;{]*[ *]([A-Za-z_][A-Za-z0-9_]*)\\(" found "\n${text}")
    # The whole signature up to the body: it must end in noexcept.
    string(REGEX MATCHALL "\nDUNAX_API [^;{]*\\{" signatures "\n${text}")
    foreach(sig ${signatures})
      string(REGEX REPLACE "^\nDUNAX_API [^(]*[ *]([A-Za-z_][A-Za-z0-9_]*)\\(.*" "\\1" name "${sig}")
      if(NOT sig MATCHES "\\)[ \t\n]*noexcept[ \t\n]*\\{$" AND NOT name STREQUAL "DUNAX_THR_EXIT_THREAD")
        message(SEND_ERROR "${dir}/${base}: ${name} is not noexcept")
        set(bad 1)
      endif()
    endforeach()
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

# Calls of exported functions outside the boundary files ("NAME(" in code,
# comments left out).
file(GLOB_RECURSE internal RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/kernel/*.cpp ${SOURCE_DIR}/kernel/*.h)
foreach(f ${internal})
  get_filename_component(base ${f} NAME)
  if(base MATCHES "^boundary(_[a-z0-9_]+)?\\.cpp$")
    continue()
  endif()
  file(READ ${SOURCE_DIR}/${f} text)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  string(REGEX MATCHALL "[A-Za-z0-9_]+[ \t]*\\(" calls "${text}")
  list(REMOVE_DUPLICATES calls)
  foreach(c ${calls})
    string(REGEX REPLACE "[ \t]*\\($" "" name "${c}")
    if(name MATCHES "^(DUNAX|dunax)_")
      list(FIND all_exports ${name} i)
      if(NOT i EQUAL -1)
        message(SEND_ERROR "${f}: calls the exported ${name}; internal code calls internal functions")
        set(bad 1)
      endif()
    endif()
  endforeach()
endforeach()

if(bad)
  message(FATAL_ERROR "exported definitions outside their boundary files, or exports called inside the library")
endif()
