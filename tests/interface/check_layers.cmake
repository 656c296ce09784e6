# Fails when an include runs up the layer order, when a library file
# outside kernel/platform includes an operating-system header, or when a
# namespace is opened in more than one folder.
#
# Layer order (a folder may include its own headers and those of lower
# ranks only; folders of one rank do not include each other):
#   platform < foundation < message < transport < server, client < security
#   < runtime < diag, mgmt, historian
# The code tables (kernel/*.inc, kernel/<folder>/codes.inc) are data every
# layer may read. Tools include only the public headers (include/dunax/)
# and their own files; the error definition generator also reads the code
# tables.
#
# Namespaces: code in kernel/<folder> lives in dunax::<folder> (platform in
# dunax::pal, message in dunax::msg) and its sub-namespaces; the foundation
# owns the namespace dunax itself and its own short namespaces under it
# (dunax::str, dunax::ctx, ...), which no other folder opens. Namespaces
# nested in a file's dunax namespace, anonymous namespaces and aliases are
# the file's own business. Run with -DSOURCE_DIR=<tree>.

set(rank_platform 0)
set(rank_foundation 1)
set(rank_message 2)
set(rank_transport 3)
set(rank_server 4)
set(rank_client 4)
set(rank_security 5)
set(rank_runtime 6)
set(rank_diag 7)
set(rank_mgmt 7)
set(rank_historian 8)

# The namespace of each folder under dunax:: where it is not the folder's name.
set(ns_platform pal)
set(ns_message msg)
set(folder_namespaces "")
foreach(v rank_platform rank_foundation rank_message rank_transport rank_server rank_client
    rank_security rank_runtime rank_diag rank_mgmt rank_historian)
  string(REPLACE "rank_" "" fo ${v})
  if(NOT DEFINED ns_${fo})
    set(ns_${fo} ${fo})
  endif()
  if(NOT fo STREQUAL "foundation")
    list(APPEND folder_namespaces ${ns_${fo}})
  endif()
endforeach()

# Standard C++ headers, the C headers of the standard C library, and the
# compiler's intrinsics.
set(std_headers
  algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv
  chrono cinttypes climits clocale cmath codecvt compare complex concepts condition_variable
  coroutine csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar
  cwctype deque exception execution filesystem format forward_list fstream functional future
  initializer_list iomanip ios iosfwd iostream istream iterator latch limits list locale map
  memory memory_resource mutex new numbers numeric optional ostream queue random ranges ratio
  regex scoped_allocator semaphore set shared_mutex source_location span sstream stack
  stdexcept stop_token streambuf string string_view syncstream system_error thread tuple
  type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector
  version
  assert.h ctype.h errno.h float.h inttypes.h limits.h locale.h math.h setjmp.h signal.h
  stdarg.h stdbool.h stddef.h stdint.h stdio.h stdlib.h string.h time.h wchar.h
  immintrin.h)

set(bad 0)
file(GLOB_RECURSE kernel_files RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/kernel/*.h ${SOURCE_DIR}/kernel/*.cpp ${SOURCE_DIR}/kernel/*.inc)
foreach(f ${kernel_files})
  string(REGEX MATCH "^kernel/([^/]+)/" m "${f}")
  if(NOT m)
    continue()  # the shared code tables at the top of kernel/
  endif()
  set(folder ${CMAKE_MATCH_1})
  if(NOT DEFINED rank_${folder})
    message(SEND_ERROR "${f}: folder ${folder} has no place in the layer order")
    set(bad 1)
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${f} opened
    REGEX "^[ \t]*(inline[ \t]+)?namespace[ \t]+dunax(::[A-Za-z0-9_:]+)?[ \t]*\\{")
  foreach(l ${opened})
    string(REGEX REPLACE "^[ \t]*(inline[ \t]+)?namespace[ \t]+(dunax[A-Za-z0-9_:]*).*" "\\2" ns "${l}")
    if(ns MATCHES "^dunax::([A-Za-z0-9_]+)")
      set(top ${CMAKE_MATCH_1})
    else()
      set(top "")
    endif()
    if(folder STREQUAL "foundation")
      list(FIND folder_namespaces "${top}" i)
      if(NOT i EQUAL -1)
        message(SEND_ERROR "${f}: opens ${ns}, a namespace of another folder")
        set(bad 1)
      endif()
    elseif(NOT top STREQUAL ns_${folder})
      message(SEND_ERROR "${f}: opens ${ns}; code in kernel/${folder} lives in dunax::${ns_${folder}}")
      set(bad 1)
    endif()
  endforeach()

  file(STRINGS ${SOURCE_DIR}/${f} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(l ${lines})
    if(l MATCHES "#[ \t]*include[ \t]*\"kernel/([^/\"]+)/([^\"]+)\"")
      set(to ${CMAKE_MATCH_1})
      set(name ${CMAKE_MATCH_2})
      if(to STREQUAL folder OR name STREQUAL "codes.inc")
        continue()
      endif()
      if(NOT DEFINED rank_${to} OR NOT rank_${to} LESS rank_${folder})
        message(SEND_ERROR "${f}: includes kernel/${to}/${name}, which is not below ${folder}")
        set(bad 1)
      endif()
    elseif(l MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      set(h ${CMAKE_MATCH_1})
      if(NOT folder STREQUAL "platform")
        list(FIND std_headers ${h} i)
        if(i EQUAL -1)
          message(SEND_ERROR "${f}: includes <${h}>; operating-system headers belong in kernel/platform")
          set(bad 1)
        endif()
      endif()
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE tool_files RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/tools/*.h ${SOURCE_DIR}/tools/*.cpp ${SOURCE_DIR}/tools/*.c)
foreach(f ${tool_files})
  file(STRINGS ${SOURCE_DIR}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(l ${lines})
    if(l MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(inc ${CMAKE_MATCH_1})
      if(inc MATCHES "^dunax/" OR NOT inc MATCHES "/")
        continue()
      endif()
      # The error definition writer reads the code lists, directly or as the
      # table that code_table.h expands them into (it includes nothing else).
      if(f MATCHES "^tools/errdefs/" AND inc MATCHES "^kernel/([a-z_]+\\.inc|foundation/code_table\\.h)$")
        continue()
      endif()
      message(SEND_ERROR "${f}: includes \"${inc}\"; tools use the public headers only")
      set(bad 1)
    endif()
  endforeach()
endforeach()

if(bad)
  message(FATAL_ERROR "layering violated")
endif()
list(LENGTH kernel_files n)
message(STATUS "layering holds in ${n} kernel files")
