# Each case: how the bridge library is set up, then the texts the output
# must and must not hold. The bridge's vendor library is absent on the
# machines this runs on; "absent" also forces that where it is installed.
#   first:    nothing set, as on a fresh machine
#   absent:   USB is left out with one info line, and the run is clean
#   unusable: a library that is there but broken keeps USB in the scan, whose
#             failure is shown rather than hidden
set(cases first absent unusable)
set(first_lib "")
set(first_want "Scanning COMPORT" "No device found")
set(first_reject "[error]" "ERROR_SCAN")
set(absent_lib "/nonexistent/libft4222.so")
set(absent_want "Info: USB left out of the scan" "Scanning COMPORT ...\n" "No device found"
    "queryPLVCoreVer -> [RetType] OK")
set(absent_reject "[error]" "ERROR_SCAN" "USB scan")
set(unusable_lib "libm.so.6")
set(unusable_want "Scanning COMPORT|USB ...\n" "[error] USB scan exception" "Scan result: [RetType] ERROR_SCAN")
set(unusable_reject "USB left out")

file(REMOVE_RECURSE ${WORK})
set(failures "")
foreach(c IN LISTS cases)
  if(${c}_lib STREQUAL "")
    unset(ENV{PLVCORE_FT4222_LIB})
  else()
    set(ENV{PLVCORE_FT4222_LIB} "${${c}_lib}")
  endif()
  execute_process(COMMAND ${QUICKSTART} ${WORK}/root-${c} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out
                  TIMEOUT 60)
  set(problems "")
  if(NOT rc EQUAL 0)
    string(APPEND problems "  exit ${rc}\n")
  endif()
  foreach(text IN LISTS ${c}_want)
    string(FIND "${out}" "${text}" at)
    if(at EQUAL -1)
      string(APPEND problems "  missing: ${text}\n")
    endif()
  endforeach()
  foreach(text IN LISTS ${c}_reject)
    string(FIND "${out}" "${text}" at)
    if(NOT at EQUAL -1)
      string(APPEND problems "  unexpected: ${text}\n")
    endif()
  endforeach()
  if(problems)
    string(APPEND failures "${c}:\n${problems}--- output ---\n${out}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
