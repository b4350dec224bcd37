# cmake -P script behind kelo_driver_image: LINKER, OBJCOPY, NM, ARCHIVE, OUTPUT, ENTRY.
# Links the driver archive into one object, renames DriverEntry to ENTRY and makes every other strong
# definition local. Weak definitions (inline functions and templates from shared headers, kept once by
# the linker) stay global: they are the same code wherever they come from.
execute_process(COMMAND ${LINKER} -r -o ${OUTPUT}.whole.o --whole-archive ${ARCHIVE} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "ld -r failed for ${ARCHIVE}")
endif()
execute_process(COMMAND ${NM} --defined-only -g ${OUTPUT}.whole.o OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "nm failed for ${OUTPUT}.whole.o")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(localize "")
foreach(line ${lines})
  if(line MATCHES "^[0-9a-fA-F]* ([A-Za-z]) (.+)$")
    set(kind ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    if(NOT kind MATCHES "^[WwVvu]$" AND NOT name STREQUAL "DriverEntry")
      string(APPEND localize "${name}\n")
    endif()
  endif()
endforeach()
file(WRITE ${OUTPUT}.localize "${localize}")
execute_process(COMMAND ${OBJCOPY} --redefine-sym DriverEntry=${ENTRY} --localize-symbols=${OUTPUT}.localize
                        ${OUTPUT}.whole.o ${OUTPUT} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "objcopy failed for ${OUTPUT}")
endif()
