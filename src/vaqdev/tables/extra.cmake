# The calibration tables load VAQDBQueryer at run time from their own
# directory: make sure it is built alongside.
if(TARGET VAQTableManager AND TARGET VAQDBQueryer)
  add_dependencies(VAQTableManager VAQDBQueryer)
endif()
