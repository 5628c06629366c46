# Checks the layers of the source tree at ROOT against the dependency lists
# of ROOT/CMakeLists.txt (the lines "set(TVX_SUBSYSTEMS ...)",
# "set(TVX_DEPS_<sub> ...)" and "set(TVX_FACE_<sub> ...)"):
#   - a file of tarvelix/<sub>/ includes tarvelix/<other>/ only when <other>
#     is in TVX_DEPS_<sub>, and never minihost/;
#   - what it includes of <other> is a header of <other>'s face, the list
#     TVX_FACE_<other> (paths inside tarvelix/<other>/); everything else of
#     a subsystem is private to it. A face names only headers that exist.
#     With -DREQUIRE_FACES=ON every subsystem must have a face list (the
#     check of the real tree); without it a subsystem that has none is not
#     held to one;
#   - minihost/ includes nothing of tarvelix/;
#   - host/ includes nothing of tarvelix/ or minihost/;
#   - inside estimate/, a file of passes/, setup/, datasets/ or report/
#     includes nothing of methods/, inference/ or diagnostics/ (the stages
#     that a method runs on know no method, nor what runs after one), and a
#     file of setup/ nothing of report/ (the report reads what the setup
#     built, never the other way);
#   - inside store/, a file of xml/ includes nothing of catalog/ or load/,
#     a file of catalog/ nothing of load/ (the XML form knows nothing of
#     the catalog form, neither form knows the load), and a file of
#     restrict/ nothing of store/ outside restrict/ (the library stands
#     alone);
#   - no include climbs out of its folder with "..";
#   - the dependency lists name only subsystems and have no cycle.
# Usage: cmake -DROOT=<tree> [-DREQUIRE_FACES=ON] -P check_includes.cmake
# (fails with a list of every violation found).
cmake_minimum_required(VERSION 3.24)
if(NOT ROOT)
  message(FATAL_ERROR "check_includes: ROOT is not set")
endif()

file(READ ${ROOT}/CMakeLists.txt _top)
string(REGEX MATCH "set\\(TVX_SUBSYSTEMS[^)]*\\)" _m "${_top}")
if(NOT _m)
  message(FATAL_ERROR "check_includes: no TVX_SUBSYSTEMS in ${ROOT}/CMakeLists.txt")
endif()
string(REGEX REPLACE "^set\\(TVX_SUBSYSTEMS|\\)$" "" _m "${_m}")
string(REGEX REPLACE "[ \t\r\n]+" ";" _subs "${_m}")
list(FILTER _subs EXCLUDE REGEX "^$")

set(_problems "")
foreach(sub IN LISTS _subs)
  string(REGEX MATCH "set\\(TVX_DEPS_${sub}(\\)|[ \t\r\n][^)]*\\))" _d "${_top}")
  if(NOT _d)
    list(APPEND _problems "no dependency list for ${sub}")
    set(DEPS_${sub} "")
    continue()
  endif()
  string(REGEX REPLACE "^set\\(TVX_DEPS_${sub}|\\)$" "" _d "${_d}")
  string(REGEX REPLACE "[ \t\r\n]+" ";" _d "${_d}")
  list(FILTER _d EXCLUDE REGEX "^$")
  set(DEPS_${sub} ${_d})
  foreach(dep IN LISTS _d)
    if(NOT dep IN_LIST _subs)
      list(APPEND _problems "${sub} lists ${dep}, which is not a subsystem")
    endif()
  endforeach()
endforeach()

# The faces: the headers of each subsystem that others may include.
foreach(sub IN LISTS _subs)
  string(REGEX MATCH "set\\(TVX_FACE_${sub}(\\)|[ \t\r\n][^)]*\\))" _f "${_top}")
  if(NOT _f)
    set(HASFACE_${sub} FALSE)
    if(REQUIRE_FACES)
      list(APPEND _problems "no face list for ${sub} (TVX_FACE_${sub})")
    endif()
    continue()
  endif()
  set(HASFACE_${sub} TRUE)
  string(REGEX REPLACE "^set\\(TVX_FACE_${sub}|\\)$" "" _f "${_f}")
  string(REGEX REPLACE "[ \t\r\n]+" ";" _f "${_f}")
  list(FILTER _f EXCLUDE REGEX "^$")
  set(FACE_${sub} ${_f})
  foreach(h IN LISTS _f)
    if(NOT EXISTS ${ROOT}/tarvelix/${sub}/${h})
      list(APPEND _problems "the face of ${sub} names ${h}, which is not a file of tarvelix/${sub}/")
    endif()
  endforeach()
endforeach()

# Cycles: depth-first search with a path stack.
function(_visit node)
  if(DONE_${node})
    return()
  endif()
  if(node IN_LIST _path)
    list(FIND _path ${node} _at)
    list(SUBLIST _path ${_at} -1 _cyc)
    list(APPEND _cyc ${node})
    string(REPLACE ";" " -> " _cyc "${_cyc}")
    set(_problems ${_problems} "dependency cycle: ${_cyc}" PARENT_SCOPE)
    set(_cycle_found TRUE PARENT_SCOPE)
    return()
  endif()
  set(_path ${_path} ${node})
  foreach(dep IN LISTS DEPS_${node})
    if(dep IN_LIST _subs)
      _visit(${dep})
      set(_problems ${_problems} PARENT_SCOPE)
      if(_cycle_found)
        set(_cycle_found TRUE PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(DONE_${node} TRUE PARENT_SCOPE)
endfunction()
foreach(sub IN LISTS _subs)
  set(_path "")
  set(_cycle_found FALSE)
  _visit(${sub})
endforeach()

# Every include of a file, as the quoted path.
function(_includes file out)
  file(STRINGS ${file} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(_r "")
  foreach(l IN LISTS _lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" _p "${l}")
    list(APPEND _r "${_p}")
  endforeach()
  set(${out} ${_r} PARENT_SCOPE)
endfunction()

set(_exts cpp h c inc hpp cc)
function(_sources dir out)
  set(_g "")
  foreach(e IN LISTS _exts)
    list(APPEND _g ${dir}/*.${e})
  endforeach()
  file(GLOB_RECURSE _f ${_g})
  set(${out} ${_f} PARENT_SCOPE)
endfunction()

# The stages of the estimation engine below the methods, and what they must
# not include.
set(_estimate_low "^tarvelix/estimate/(passes|setup|datasets|report)/")
set(_estimate_high "^tarvelix/estimate/(methods|inference|diagnostics)/")
# The setup below the report.
set(_estimate_setup "^tarvelix/estimate/setup/")
set(_estimate_report "^tarvelix/estimate/report/")
# The stages of the stored models: the XML form below the catalog form
# (CONVERT reads the one and writes the other), both below the load; the
# restriction library on its own.
set(_store_xml "^tarvelix/store/xml/")
set(_store_catalog "^tarvelix/store/catalog/")
set(_store_above_xml "^tarvelix/store/(catalog|load)/")
set(_store_load "^tarvelix/store/load/")
set(_store_restrict "^tarvelix/store/restrict/")

# The module's subsystems.
_sources(${ROOT}/tarvelix _files)
foreach(f IN LISTS _files)
  file(RELATIVE_PATH rel ${ROOT} ${f})
  string(REGEX REPLACE "^tarvelix/([^/]+)/.*$" "\\1" sub "${rel}")
  if(sub STREQUAL rel)
    continue()  # a file directly in tarvelix/
  endif()
  if(NOT sub IN_LIST _subs)
    list(APPEND _problems "${rel}: tarvelix/${sub}/ is not a subsystem of TVX_SUBSYSTEMS")
    continue()
  endif()
  _includes(${f} _incs)
  foreach(inc IN LISTS _incs)
    if(inc MATCHES "^\\.\\./|/\\.\\./")
      list(APPEND _problems "${rel}: includes ${inc} (climbs out of its folder)")
    elseif(inc MATCHES "^minihost/")
      list(APPEND _problems "${rel}: includes ${inc} (the module never includes the stand-in host)")
    elseif(inc MATCHES "^tarvelix/([^/]+)/")
      set(other ${CMAKE_MATCH_1})
      string(REGEX REPLACE "^tarvelix/[^/]+/" "" _inner "${inc}")
      if(NOT other STREQUAL sub AND NOT other IN_LIST DEPS_${sub})
        list(APPEND _problems "${rel}: includes ${inc}, but ${other} is not in the dependency list of ${sub}")
      elseif(NOT other STREQUAL sub AND HASFACE_${other} AND NOT _inner IN_LIST FACE_${other})
        list(APPEND _problems "${rel}: includes ${inc}, which is not in the face of ${other} (TVX_FACE_${other}): private to ${other}")
      elseif(rel MATCHES "${_estimate_low}" AND inc MATCHES "${_estimate_high}")
        string(REGEX REPLACE "^tarvelix/estimate/([^/]+)/.*$" "\\1" _stage "${rel}")
        list(APPEND _problems "${rel}: includes ${inc} (estimate/${_stage}/ includes nothing of estimate/methods/, inference/ or diagnostics/)")
      elseif(rel MATCHES "${_estimate_setup}" AND inc MATCHES "${_estimate_report}")
        list(APPEND _problems "${rel}: includes ${inc} (estimate/setup/ includes nothing of estimate/report/)")
      elseif(rel MATCHES "${_store_xml}" AND inc MATCHES "${_store_above_xml}")
        list(APPEND _problems "${rel}: includes ${inc} (store/xml/ includes nothing of store/catalog/ or store/load/)")
      elseif(rel MATCHES "${_store_catalog}" AND inc MATCHES "${_store_load}")
        list(APPEND _problems "${rel}: includes ${inc} (store/catalog/ includes nothing of store/load/)")
      elseif(rel MATCHES "${_store_restrict}" AND inc MATCHES "^tarvelix/store/" AND NOT inc MATCHES "${_store_restrict}")
        list(APPEND _problems "${rel}: includes ${inc} (store/restrict/ includes nothing of store/ outside it)")
      endif()
    endif()
  endforeach()
endforeach()

# The stand-in host and the host interface.
foreach(pair "minihost;^(tarvelix)/" "host;^(tarvelix|minihost)/")
  list(GET pair 0 dir)
  list(GET pair 1 bad)
  _sources(${ROOT}/${dir} _files)
  foreach(f IN LISTS _files)
    file(RELATIVE_PATH rel ${ROOT} ${f})
    _includes(${f} _incs)
    foreach(inc IN LISTS _incs)
      if(inc MATCHES "${bad}")
        list(APPEND _problems "${rel}: includes ${inc} (${dir}/ sees the module only through host/)")
      elseif(inc MATCHES "^\\.\\./|/\\.\\./")
        list(APPEND _problems "${rel}: includes ${inc} (climbs out of its folder)")
      endif()
    endforeach()
  endforeach()
endforeach()

if(_problems)
  list(LENGTH _problems _n)
  string(REPLACE ";" "\n  " _txt "${_problems}")
  message(FATAL_ERROR "include layers: ${_n} violation(s)\n  ${_txt}")
endif()
message(STATUS "include layers: every include follows the dependency lists")
