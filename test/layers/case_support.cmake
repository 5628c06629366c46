# Steps shared by the generator and layer case scripts. A case is a line
# "name|regex|replacement|expected" applied to a base text; the scripts
# count failed cases in _failures. Texts are passed by variable name, so
# that quotes and backslashes in them reach the steps unchanged.

# Splits a case line into name, from, to and expect (stripped).
macro(tvx_case_parts case)
  string(REPLACE "|" ";" _parts "${case}")
  list(GET _parts 0 name)
  list(GET _parts 1 from)
  list(GET _parts 2 to)
  list(GET _parts 3 expect)
  string(STRIP "${expect}" expect)
endmacro()

# Sets text to the variable base_var with the case's edit. An edit that
# changes nothing is a fault of the case itself: it fails, and ok is FALSE.
function(tvx_case_text base_var)
  set(_base "${${base_var}}")
  set(_text "${_base}")
  set(_ok TRUE)
  if(NOT from STREQUAL "")
    string(REGEX REPLACE "${from}" "${to}" _text "${_base}")
    if(_text STREQUAL _base)
      message(SEND_ERROR "${name}: the edit found nothing to change")
      math(EXPR _f "${_failures} + 1")
      set(_failures ${_f} PARENT_SCOPE)
      set(_ok FALSE)
    endif()
  endif()
  set(text "${_text}" PARENT_SCOPE)
  set(ok ${_ok} PARENT_SCOPE)
endfunction()

# A run that should fail: a nonzero status and an error output (the
# variable err_var) naming the expected text.
function(tvx_expect_failure rc err_var expect)
  string(FIND "${${err_var}}" "${expect}" _at)
  if(rc EQUAL 0 OR _at EQUAL -1)
    message(SEND_ERROR "${name}: expected a failure naming \"${expect}\", got rc=${rc}:\n${${err_var}}")
    math(EXPR _f "${_failures} + 1")
    set(_failures ${_f} PARENT_SCOPE)
  endif()
endfunction()

# Every wanted text is in the generated header (the variable h_var).
function(tvx_expect_texts h_var)
  set(_f ${_failures})
  foreach(_want IN LISTS ARGN)
    string(FIND "${${h_var}}" "${_want}" _at)
    if(_at EQUAL -1)
      message(SEND_ERROR "${name}: the header lacks \"${_want}\"")
      math(EXPR _f "${_f} + 1")
    endif()
  endforeach()
  set(_failures ${_f} PARENT_SCOPE)
endfunction()
