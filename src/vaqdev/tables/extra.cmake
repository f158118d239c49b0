# The calibration tables load VAQDBQueryer at run time from their own
# directory: make sure it is built alongside.
if(TARGET VAQTableManager AND TARGET VAQDBQueryer)
  add_dependencies(VAQTableManager VAQDBQueryer)
endif()

# The table module's stand-alone demonstration, as its own program.
if(TARGET VAQTableManager AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/table_module_main.cpp)
  add_executable(table_module ${CMAKE_CURRENT_SOURCE_DIR}/table_module_main.cpp)
  target_link_libraries(table_module PRIVATE VAQTableManager plv_warnings)
endif()
