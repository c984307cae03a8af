# Finds what the tav Python module is built with: the system interpreter
# (Debian's /usr/bin/python3 where it exists, never whichever python3 comes
# first on PATH), its development files and numpy, and pybind11. Sets
# TAV_PYTHON_FOUND; a missing piece skips the module with a status message.
set(TAV_PYTHON_FOUND OFF)
if(NOT TAV_BUILD_PYTHON)
  return()
endif()
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 COMPONENTS Interpreter Development.Module NumPy)
if(Python3_FOUND)
  find_package(pybind11 CONFIG)
endif()
if(NOT Python3_FOUND OR NOT Python3_NumPy_FOUND OR NOT pybind11_FOUND)
  message(STATUS "tav Python module skipped: needs Python 3 with development files, numpy "
                 "and pybind11 (scripts/setup installs them)")
  return()
endif()
message(STATUS "tav Python module: ${Python3_EXECUTABLE} ${Python3_VERSION}, "
               "numpy ${Python3_NumPy_VERSION}, pybind11 ${pybind11_VERSION}")
set(TAV_PYTHON_FOUND ON)
