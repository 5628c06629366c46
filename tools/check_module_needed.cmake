# The module opens the BLAS library at its first call (tarvelix/linalg/
# vecblas.cpp): it must not name it among the libraries the dynamic loader
# loads with it, nor any library that only BLAS brings in.
# -DOBJDUMP=<objdump> -DMODULE=<libtarvelix.so> -DBLAS=<the BLAS soname>
execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the dynamic section of ${MODULE}")
endif()
string(REGEX MATCHALL "NEEDED +[^ \n]+" needed "${dump}")
if(NOT needed)
  message(FATAL_ERROR "${MODULE} names no library at all: the check reads nothing")
endif()
foreach(n IN LISTS needed)
  string(REGEX REPLACE "NEEDED +" "" lib "${n}")
  if(lib STREQUAL BLAS OR lib MATCHES "^lib(gfortran|quadmath)\\.")
    message(FATAL_ERROR "${MODULE} loads ${lib} at start-up; BLAS is opened at its first call")
  endif()
endforeach()
message(STATUS "the module loads: ${needed}")
