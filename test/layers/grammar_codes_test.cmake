# The grammar's named codes: the generator writes them for the real grammar
# and refuses a grammar whose names and actions disagree. Each case edits a
# copy of the grammar, runs the generator and compares its outcome with what
# the case expects.
# Usage: cmake -DPARSEGEN=<tvx_parsegen> -DSRC=<source tree> -DWORK=<scratch dir> -P this
cmake_minimum_required(VERSION 3.24)
include(${CMAKE_CURRENT_LIST_DIR}/case_support.cmake)

set(_kw ${SRC}/tarvelix/frame/keywords.tvk)
file(READ ${SRC}/tarvelix/frame/grammar.tvg _grammar)
set(_failures 0)

# name | regex | replacement | expected ("" passes, else a text of the message)
set(_cases
  "the grammar as it is||| "
  "a used code without its name|%code opt MaxIter +343\n||code 343 of group opt has no name"
  "a name no action uses|%group opt OptionCode kOpt 79 80\n|%group opt OptionCode kOpt 79 80\n%code opt Spare 9999\n|kOptSpare = 9999 is used by no action"
  "a value named twice|%group opt OptionCode kOpt 79 80\n|%group opt OptionCode kOpt 79 80\n%code opt Again 343\n|value 343 named twice in group opt"
  "a name given twice|%group stmt StmtCode kStmt 78\n|%group stmt StmtCode kStmt 78\n%code stmt Fit 99\n|name Fit given twice in group stmt"
  "an action class without its name|%code act Negate +26[^\n]*\n||code 26 of group act has no name"
  "a code of an undeclared group|%group plot PlotRequest kPlotReq 77\n|%code plots All 27\n|%code of an undeclared group plots"
)

foreach(c IN LISTS _cases)
  tvx_case_parts("${c}")
  tvx_case_text(_grammar)
  if(NOT ok)
    continue()
  endif()
  string(MAKE_C_IDENTIFIER "${name}" dir)
  set(dir ${WORK}/${dir})
  file(REMOVE_RECURSE ${dir})
  file(WRITE ${dir}/grammar.tvg "${text}")
  execute_process(COMMAND ${PARSEGEN} ${_kw} ${dir}/grammar.tvg ${dir}/tab.cpp ${dir}/listing.txt ${dir}/codes.h
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect STREQUAL "")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: the generator failed:\n${err}")
      math(EXPR _failures "${_failures} + 1")
      continue()
    endif()
    file(READ ${dir}/codes.h h)
    tvx_expect_texts(h "kOptMaxIter = 343," "kStmtMoment = 18," "kActStatement = 78," "kStAssign = 1,"
                 "kPlotReqAll = 27," "{\"kOptMaxIter\", 343}," "kOptionCodeNames[]")
  else()
    tvx_expect_failure(${rc} err "${expect}")
  endif()
endforeach()
if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} grammar code case(s) failed")
endif()
message(STATUS "grammar codes: every case behaved as expected")
