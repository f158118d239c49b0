# Include direction: the layers under the device base never reach up. Each
# row names a source folder and the folders its files may include from
# (system headers aside); any other include is reported with its file.
cmake_minimum_required(VERSION 3.25)

set(RULES
  "core: core plvcore"
  "comm: comm core plvcore"
  "db: db core plvcore"
  "vaqdev/tables: vaqdev/tables db core plvcore")

if(NOT SRC)
  message(FATAL_ERROR "SRC (the source folder) is not set")
endif()
set(failures "")
foreach(rule IN LISTS RULES)
  string(REGEX MATCH "^([^:]+): (.*)$" _ "${rule}")
  set(folder "${CMAKE_MATCH_1}")
  separate_arguments(allowed UNIX_COMMAND "${CMAKE_MATCH_2}")
  file(GLOB sources ${SRC}/${folder}/*.hpp ${SRC}/${folder}/*.h ${SRC}/${folder}/*.cpp)
  if(NOT sources)
    string(APPEND failures "${folder}: no sources found under ${SRC}\n")
  endif()
  foreach(source IN LISTS sources)
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
      get_filename_component(dir "${CMAKE_MATCH_1}" DIRECTORY)
      if(dir STREQUAL "")
        continue()  # a header beside the source
      endif()
      if(NOT dir IN_LIST allowed)
        file(RELATIVE_PATH rel ${SRC} ${source})
        string(APPEND failures "${rel}: ${line} reaches above ${folder}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
