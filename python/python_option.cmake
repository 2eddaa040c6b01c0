# Decides whether the Python module is built: OMBREL_BUILD_PYTHON is on by
# default where pybind11 and an interpreter with its development files are
# found. The interpreter is Debian's /usr/bin/python3 unless
# Python3_EXECUTABLE names another: the python3 first on a PATH may be a
# different installation without numpy.
#
# The default is off in builds whose module could not be loaded by that
# interpreter: a cross build, a sanitizer build (the interpreter would have
# to preload the sanitizer's runtime) and a build against libc++ (the
# interpreter's other extension modules use libstdc++).
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Interpreter the Python module is built for")
endif()

set(_ombrel_python_default OFF)
if(NOT CMAKE_CROSSCOMPILING
   AND NOT OMBREL_SANITIZE
   AND NOT CMAKE_CXX_FLAGS MATCHES "-stdlib=libc\\+\\+")
  find_package(Python3 3.9 COMPONENTS Interpreter Development.Module QUIET)
  if(Python3_FOUND)
    find_package(pybind11 2.10 CONFIG QUIET)
    if(pybind11_FOUND)
      set(_ombrel_python_default ON)
    endif()
  endif()
endif()
option(OMBREL_BUILD_PYTHON "Build the Python module (needs pybind11 and Python's development files)"
       ${_ombrel_python_default})
