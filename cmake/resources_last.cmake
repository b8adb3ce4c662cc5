# kv_resources_last_script(OUT): writes the linker's own default script for
# executables with one change, the resource section moved after the base
# relocations so that it is the image's last section. `karvello build`
# rebuilds that section in every package (icon, version information,
# manifest), which only works without moving other sections when nothing
# follows it. Taken from the linker at configure time, so the rest of the
# layout stays the toolchain's.
function(kv_resources_last_script out)
  execute_process(COMMAND ${CMAKE_LINKER} --verbose OUTPUT_VARIABLE text RESULT_VARIABLE result)
  set(rule "==================================================")
  string(FIND "${text}" "${rule}" begin)
  string(FIND "${text}" "${rule}" end REVERSE)
  if(NOT result EQUAL 0 OR begin EQUAL -1 OR end LESS_EQUAL begin)
    message(FATAL_ERROR "${CMAKE_LINKER} --verbose printed no default linker script")
  endif()
  string(LENGTH "${rule}" rule_length)
  math(EXPR begin "${begin} + ${rule_length}")
  math(EXPR length "${end} - ${begin}")
  string(SUBSTRING "${text}" ${begin} ${length} text)
  # Each output section's block ends with the first "\n  }\n" after its name.
  set(block_end "\n  }\n")
  foreach(name rsrc reloc)
    string(FIND "${text}" "\n  .${name} BLOCK" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the default linker script has no .${name} section")
    endif()
    string(SUBSTRING "${text}" ${at} -1 rest)
    string(FIND "${rest}" "${block_end}" close)
    math(EXPR close "${close} + 4")
    string(SUBSTRING "${rest}" 0 ${close} ${name}_block)
    if(name STREQUAL "rsrc")
      string(REPLACE "${rsrc_block}" "" text "${text}")
    endif()
  endforeach()
  string(REPLACE "${reloc_block}" "${reloc_block}${rsrc_block}" text "${text}")
  file(WRITE ${out} "${text}")
endfunction()
