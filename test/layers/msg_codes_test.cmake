# The message names: the generator writes one constant per message of the real
# catalogue and refuses a catalogue line without a name, a number or a name
# given twice in a domain, and a malformed line. Each case edits a copy of the
# procedure's catalogue (235.msg), runs the generator and compares its outcome
# with what the case expects.
# Usage: cmake -DMSGGEN=<tvx_msggen> -DSRC=<source tree> -DWORK=<scratch dir> -P this
cmake_minimum_required(VERSION 3.24)
include(${CMAKE_CURRENT_LIST_DIR}/case_support.cmake)

file(GLOB _files ${SRC}/minihost/msg/catalog/*.msg)
file(READ ${SRC}/minihost/msg/catalog/235.msg _cat)
set(_failures 0)

# name | regex | replacement | expected ("" passes, else a text of the message)
set(_cases
  "the catalogue as it is||| "
  "a number given twice|\n10 E StatementFollowFitStatement: |\n10 E StatementFollowFitStatement: A copy.\n10 E AnotherName: |number 10 given twice in domain 235"
  "a name given twice|\n10 E StatementFollowFitStatement: |\n99990 N StatementFollowFitStatement: A copy.\n10 E StatementFollowFitStatement: |name StatementFollowFitStatement given twice in domain 235"
  "a line without a name|\n10 E StatementFollowFitStatement: |\n10 E |has no name"
  "a name in capitals only|\n10 E StatementFollowFitStatement: |\n10 E STATEMENT: |has no name"
  "a name without its colon|\n10 E StatementFollowFitStatement: |\n10 E StatementFollowFitStatement |has no name"
  "a name without a text|\n10 E StatementFollowFitStatement: [^\n]*|\n10 E StatementFollowFitStatement:|has no text"
  "a bad severity|\n10 E StatementFollowFitStatement: |\n10 X StatementFollowFitStatement: |severity is not E, W or N"
  "a line without a number|\n10 E StatementFollowFitStatement: |\nten E StatementFollowFitStatement: |does not start with a message number"
)

foreach(c IN LISTS _cases)
  tvx_case_parts("${c}")
  tvx_case_text(_cat)
  if(NOT ok)
    continue()
  endif()
  string(MAKE_C_IDENTIFIER "${name}" dir)
  set(dir ${WORK}/${dir})
  file(REMOVE_RECURSE ${dir})
  file(WRITE ${dir}/235.msg "${text}")
  execute_process(COMMAND ${MSGGEN} ${dir}/codes.h ${dir}/235.msg
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect STREQUAL "")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: the generator failed:\n${err}")
      math(EXPR _failures "${_failures} + 1")
      continue()
    endif()
    file(READ ${dir}/codes.h h)
    tvx_expect_texts(h "namespace msg235 {" "inline constexpr int kDomain = 235;"
                 "inline constexpr int kStatementFollowFitStatement = 10;  // E A %1 statement must follow")
  else()
    tvx_expect_failure(${rc} err "${expect}")
  endif()
endforeach()

# The whole catalogue: every message of every domain gets its constant.
file(MAKE_DIRECTORY ${WORK}/all)
execute_process(COMMAND ${MSGGEN} ${WORK}/all/codes.h ${_files} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(SEND_ERROR "the real catalogue: the generator failed:\n${err}")
  math(EXPR _failures "${_failures} + 1")
else()
  file(READ ${WORK}/all/codes.h h)
  foreach(f IN LISTS _files)
    get_filename_component(dom ${f} NAME_WE)
    string(FIND "${h}" "namespace msg${dom} {\ninline constexpr int kDomain = ${dom};" at)
    if(at EQUAL -1)
      message(SEND_ERROR "the real catalogue: no namespace msg${dom}")
      math(EXPR _failures "${_failures} + 1")
    endif()
    file(READ ${f} body)
    # the head of every message line (no text: a text may hold a ";")
    string(REGEX MATCHALL "(^|\n)[0-9]+ [EWN] [A-Za-z0-9]*[: ]" lines "${body}")
    foreach(l IN LISTS lines)
      string(STRIP "${l}" l)
      string(REGEX MATCH "^([0-9]+) [EWN] ([A-Za-z0-9]+):$" m "${l}")
      if(NOT m)
        message(SEND_ERROR "the real catalogue: ${dom}: unnamed line ${l}")
        math(EXPR _failures "${_failures} + 1")
        continue()
      endif()
      string(FIND "${h}" "inline constexpr int k${CMAKE_MATCH_2} = ${CMAKE_MATCH_1};" at)
      if(at EQUAL -1)
        message(SEND_ERROR "the real catalogue: ${dom}: no constant k${CMAKE_MATCH_2} = ${CMAKE_MATCH_1}")
        math(EXPR _failures "${_failures} + 1")
      endif()
    endforeach()
    # A name ends in a number only when the text shows that number (Area7 for
    # "area 7"); a counter that tells identical texts apart says nothing at a
    # call site. The texts' ";" would split the list, so they go first.
    string(REPLACE ";" "," flat "${body}")
    string(REGEX MATCHALL "(^|\n)[0-9]+ [EWN] [A-Za-z0-9]*[A-Za-z][0-9]+: [^\n]*" numbered "${flat}")
    foreach(l IN LISTS numbered)
      string(STRIP "${l}" l)
      string(REGEX MATCH "^[0-9]+ [EWN] ([A-Za-z0-9]*[A-Za-z])([0-9]+): (.*)$" m "${l}")
      set(digits "${CMAKE_MATCH_2}")
      string(REGEX REPLACE "%[0-9]+" "" text "${CMAKE_MATCH_3}")
      string(FIND "${text}" "${digits}" at)
      if(at EQUAL -1)
        message(SEND_ERROR "the real catalogue: ${dom}: the number ${digits} ending the name of \"${l}\" is not in its text")
        math(EXPR _failures "${_failures} + 1")
      endif()
    endforeach()
  endforeach()
endif()

if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} message name case(s) failed")
endif()
message(STATUS "message names: every case behaved as expected")
