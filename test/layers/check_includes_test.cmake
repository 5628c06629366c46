# The include check on small trees: each case writes a tree with a
# CMakeLists.txt of dependency lists and a few headers, runs the check and
# compares its outcome and the violation it names with what the case expects.
# Usage: cmake -DCHECK=<check_includes.cmake> -DWORK=<scratch dir> -P this
cmake_minimum_required(VERSION 3.24)
include(${CMAKE_CURRENT_LIST_DIR}/case_support.cmake)

set(_lists "set(TVX_SUBSYSTEMS frame linalg entry)\nset(TVX_DEPS_frame)\nset(TVX_DEPS_linalg   frame)\nset(TVX_DEPS_entry frame\n    linalg)\n")
set(_cycle "set(TVX_SUBSYSTEMS frame linalg optim)\nset(TVX_DEPS_frame)\nset(TVX_DEPS_linalg frame optim)\nset(TVX_DEPS_optim linalg)\n")
set(_estimate "set(TVX_SUBSYSTEMS frame estimate)\nset(TVX_DEPS_frame)\nset(TVX_DEPS_estimate frame)\n")
set(_store "set(TVX_SUBSYSTEMS frame store)\nset(TVX_DEPS_frame)\nset(TVX_DEPS_store frame)\n")
set(_unknown "set(TVX_SUBSYSTEMS frame linalg)\nset(TVX_DEPS_frame)\nset(TVX_DEPS_linalg frame solve)\n")
set(_faces "set(TVX_SUBSYSTEMS frame linalg entry)\nset(TVX_DEPS_frame)\nset(TVX_DEPS_linalg frame)\nset(TVX_DEPS_entry frame linalg)\nset(TVX_FACE_frame b.h)\nset(TVX_FACE_linalg a.h\n    sub/c.h)\nset(TVX_FACE_entry)\n")

# name | CMakeLists.txt | file=include pairs (file gets one #include "include") | expected ("" passes, else a text of the message)
# A case named strict-... runs the check as the real tree's does, every
# subsystem held to a face list.
set(_cases
  "clean|_lists|tarvelix/linalg/a.h=tarvelix/frame/b.h,tarvelix/entry/c.cpp=tarvelix/linalg/a.h,minihost/d.cpp=host/e.h,host/e.h=host/f.h|"
  "upward|_lists|tarvelix/frame/b.h=tarvelix/linalg/a.h|but linalg is not in the dependency list of frame"
  "sideways|_lists|tarvelix/linalg/a.cpp=tarvelix/entry/c.h|but entry is not in the dependency list of linalg"
  "host-reads-module|_lists|minihost/parse/r.cpp=tarvelix/frame/runctx.h|minihost/parse/r.cpp: includes tarvelix/frame/runctx.h"
  "interface-reads-host|_lists|host/run.h=minihost/core/host.h|host/run.h: includes minihost/core/host.h"
  "interface-reads-module|_lists|host/run.h=tarvelix/frame/runctx.h|host/run.h: includes tarvelix/frame/runctx.h"
  "module-reads-host|_lists|tarvelix/frame/b.cpp=minihost/core/host.h|the module never includes the stand-in host"
  "climbs-out|_lists|tarvelix/frame/b.cpp=../linalg/a.h|climbs out of its folder"
  "not-a-subsystem|_lists|tarvelix/solve/s.h=tarvelix/frame/b.h|tarvelix/solve/ is not a subsystem"
  "cycle|_cycle|tarvelix/linalg/a.h=tarvelix/frame/b.h|dependency cycle: linalg -> optim -> linalg"
  # Inside estimate/: the methods, the inference and the residual tests may
  # include the stages below them, and the engine's top files anything.
  "estimate-stages-clean|_estimate|tarvelix/estimate/methods/m.cpp=tarvelix/estimate/passes/passes.h,tarvelix/estimate/inference/w.cpp=tarvelix/estimate/methods/methods.h,tarvelix/estimate/diagnostics/d.cpp=tarvelix/estimate/report/r.h,tarvelix/estimate/fit.cpp=tarvelix/estimate/methods/methods.h,tarvelix/estimate/report/r.cpp=tarvelix/estimate/setup/setup.h,tarvelix/estimate/passes/p.cpp=tarvelix/estimate/datasets/inputs.h|"
  "passes-reads-methods|_estimate|tarvelix/estimate/passes/p.cpp=tarvelix/estimate/methods/methods.h|tarvelix/estimate/passes/p.cpp: includes tarvelix/estimate/methods/methods.h (estimate/passes/ includes nothing of"
  "setup-reads-inference|_estimate|tarvelix/estimate/setup/s.h=tarvelix/estimate/inference/wald.h|tarvelix/estimate/setup/s.h: includes tarvelix/estimate/inference/wald.h (estimate/setup/"
  "datasets-reads-diagnostics|_estimate|tarvelix/estimate/datasets/d.cpp=tarvelix/estimate/diagnostics/residual_tests.h|tarvelix/estimate/datasets/d.cpp: includes tarvelix/estimate/diagnostics/residual_tests.h (estimate/datasets/"
  "report-nested-reads-methods|_estimate|tarvelix/estimate/report/tables/t.cpp=tarvelix/estimate/methods/family.h|tarvelix/estimate/report/tables/t.cpp: includes tarvelix/estimate/methods/family.h (estimate/report/"
  "unknown-dependency|_unknown|tarvelix/linalg/a.h=tarvelix/frame/b.h|linalg lists solve, which is not a subsystem"
  # Faces: another subsystem includes only the headers of a subsystem's
  # face list; its other files are private to it.
  "faces-clean|_faces|tarvelix/frame/b.h=host/x.h,tarvelix/linalg/a.h=tarvelix/frame/b.h,tarvelix/linalg/sub/c.h=tarvelix/linalg/private.h,tarvelix/entry/e.cpp=tarvelix/linalg/sub/c.h,tarvelix/entry/f.cpp=tarvelix/entry/own.h|"
  "outside-face|_faces|tarvelix/frame/b.h=host/x.h,tarvelix/linalg/a.h=tarvelix/frame/b.h,tarvelix/linalg/sub/c.h=host/x.h,tarvelix/entry/e.cpp=tarvelix/linalg/private.h|tarvelix/entry/e.cpp: includes tarvelix/linalg/private.h, which is not in the face of linalg"
  "outside-face-nested|_faces|tarvelix/frame/b.h=host/x.h,tarvelix/linalg/a.h=host/x.h,tarvelix/linalg/sub/c.h=host/x.h,tarvelix/entry/e.cpp=tarvelix/linalg/sub/d.h|tarvelix/entry/e.cpp: includes tarvelix/linalg/sub/d.h, which is not in the face of linalg"
  "face-names-missing-file|_faces|tarvelix/frame/b.h=host/x.h,tarvelix/linalg/a.h=host/x.h|the face of linalg names sub/c.h, which is not a file of tarvelix/linalg/"
  "strict-no-face-list|_lists|tarvelix/linalg/a.h=tarvelix/frame/b.h|no face list for frame"
  "strict-faces-clean|_faces|tarvelix/frame/b.h=host/x.h,tarvelix/linalg/a.h=tarvelix/frame/b.h,tarvelix/linalg/sub/c.h=host/x.h,tarvelix/entry/e.cpp=tarvelix/linalg/a.h|"
  # Inside estimate/: the report reads what the setup built, never the
  # other way.
  "setup-reads-report|_estimate|tarvelix/estimate/setup/s.cpp=tarvelix/estimate/report/r.h|tarvelix/estimate/setup/s.cpp: includes tarvelix/estimate/report/r.h (estimate/setup/ includes nothing of estimate/report/)"
  # Inside store/: the catalog form may read the XML form, the load both,
  # the top files anything; the restriction library reads only itself.
  "store-stages-clean|_store|tarvelix/store/catalog/c.cpp=tarvelix/store/xml/x.h,tarvelix/store/load/l.cpp=tarvelix/store/catalog/c.h,tarvelix/store/load/m.cpp=tarvelix/store/xml/x.h,tarvelix/store/top.cpp=tarvelix/store/load/l.h,tarvelix/store/xml/x.cpp=tarvelix/store/top.h,tarvelix/store/catalog/d.cpp=tarvelix/store/top.h,tarvelix/store/restrict/r.cpp=tarvelix/store/restrict/r.h,tarvelix/store/restrict/s.cpp=tarvelix/frame/f.h|"
  "xml-reads-catalog|_store|tarvelix/store/xml/x.cpp=tarvelix/store/catalog/c.h|tarvelix/store/xml/x.cpp: includes tarvelix/store/catalog/c.h (store/xml/ includes nothing of store/catalog/ or store/load/)"
  "xml-reads-load|_store|tarvelix/store/xml/x.h=tarvelix/store/load/l.h|tarvelix/store/xml/x.h: includes tarvelix/store/load/l.h (store/xml/"
  "catalog-reads-load|_store|tarvelix/store/catalog/c.cpp=tarvelix/store/load/l.h|tarvelix/store/catalog/c.cpp: includes tarvelix/store/load/l.h (store/catalog/ includes nothing of store/load/)"
  "restrict-reads-store|_store|tarvelix/store/restrict/r.cpp=tarvelix/store/top.h|tarvelix/store/restrict/r.cpp: includes tarvelix/store/top.h (store/restrict/ includes nothing of store/ outside it)"
)

set(_failures 0)
foreach(c IN LISTS _cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 listsVar)
  list(GET parts 2 pairs)
  list(LENGTH parts _n)
  set(expect "")
  if(_n GREATER 3)
    list(GET parts 3 expect)
  endif()
  set(tree ${WORK}/${name})
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/CMakeLists.txt "${${listsVar}}")
  string(REPLACE "," ";" pairs "${pairs}")
  foreach(p IN LISTS pairs)
    string(REPLACE "=" ";" fp "${p}")
    list(GET fp 0 file)
    list(GET fp 1 inc)
    file(WRITE ${tree}/${file} "#pragma once\n#include <cstdint>\n  # include \"${inc}\"  // why\n")
  endforeach()
  set(strict "")
  if(name MATCHES "^strict-")
    set(strict -DREQUIRE_FACES=ON)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} ${strict} -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect STREQUAL "")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: a clean tree failed the check:\n${err}")
      math(EXPR _failures "${_failures} + 1")
    endif()
  else()
    tvx_expect_failure(${rc} err "${expect}")
  endif()
endforeach()
if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} case(s) of the include check went wrong")
endif()
